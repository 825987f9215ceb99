// The records of the event queue written as JSON, and the data lines of the
// controller's event streams read into them. No I/O here: the stream readers
// in events.cpp hand each line over.
#include <cstdint>
#include <limits>

#include <boost/algorithm/string/case_conv.hpp>
#include <fmt/format.h>

#include "common/json_text.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/events.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace json = boost::json;
namespace {

// Event ids that become a notification, with the notification's type.
constexpr std::pair<std::string_view, std::string_view> kNotificationTypes[] = {
    {"EVENT", "EVENT"},
    {"EVENT_ADD_LINK", "TOPOLOGY_CHANGE"},
    {"EVENT_ADD_NODE", "TOPOLOGY_CHANGE"},
    {"EVENT_ADD_SITE", "TOPOLOGY_CHANGE"},
    {"EVENT_DEL_LINK", "TOPOLOGY_CHANGE"},
    {"EVENT_DEL_NODE", "TOPOLOGY_CHANGE"},
    {"EVENT_DEL_SITE", "TOPOLOGY_CHANGE"},
    {"EVENT_EDIT_NODE", "TOPOLOGY_CHANGE"},
    {"EVENT_EDIT_SITE", "TOPOLOGY_CHANGE"},
    {"EVENT_PING_LIVE_SYNC", "PING_STATUS"},
    {"EVENT_IPERF_LIVE_SYNC", "IPERF_STATUS"},
};

void appendMember(std::string& out, std::string_view key, std::string_view text) {
  if (out.back() != '{') out += ',';
  AppendJsonString(out, key);
  out += ':';
  AppendJsonString(out, text);
}

void appendRawMember(std::string& out, std::string_view key, std::string_view raw) {
  if (out.back() != '{') out += ',';
  AppendJsonString(out, key);
  out += ':';
  out += raw;
}

Expected<void> readInt32(const json::object& object, std::string_view key, std::int32_t& out) {
  std::optional<std::int64_t> number;
  if (auto read = ReadMember(object, key, number); !read) return read;
  if (!number) return {};
  if (*number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::int32_t>::max())
    return Errorf("member \"{}\" is not a 32-bit integer", key);
  out = static_cast<std::int32_t>(*number);
  return {};
}

Expected<linkEventObj> decodeLinkEventObj(const json::object& object) {
  linkEventObj link;
  std::optional<bool> alive;
  for (auto [key, text] : {std::pair{"name", &link.Name},
                           {"a_node_mac", &link.ANodeMac},
                           {"z_node_mac", &link.ZNodeMac},
                           {"a_node_name", &link.ANodeName},
                           {"z_node_name", &link.ZNodeName}})
    if (auto read = ReadMember(object, key, *text); !read) return read.error();
  for (auto [key, number] :
       {std::pair{"link_type", &link.LinkType}, {"linkup_attempts", &link.LinkupAttempts}, {"reason", &link.Reason}})
    if (auto read = readInt32(object, key, *number); !read) return read.error();
  if (auto read = ReadMember(object, "is_alive", alive); !read) return read.error();
  link.IsAlive = alive.value_or(false);
  return link;
}

// The first two characters of the Z side's MAC give way to the peer's own
// prefix: "30" for the vendor's ":CB:C7" range, "00" otherwise.
std::string peerNode(std::string_view zNodeMac) {
  if (zNodeMac.size() < 2) return "";
  std::string rest = boost::algorithm::to_upper_copy(std::string(zNodeMac.substr(2)));
  return (rest.size() >= 6 && rest.starts_with(":CB:C7") ? "30" : "00") + rest;
}

}  // namespace

std::string EncodeEvent(const event& record) {
  std::string out = fmt::format(R"({{"msgType":{},"deviceInfo":{{)", record.MsgType);
  if (!record.DeviceInfo.MAC.empty()) appendMember(out, "mac", record.DeviceInfo.MAC);
  if (!record.DeviceInfo.EType.empty()) appendMember(out, "eType", record.DeviceInfo.EType);
  out += '}';
  if (record.VarPayload) appendRawMember(out, "varPayload", *record.VarPayload);
  if (record.Data) appendRawMember(out, "data", *record.Data);
  appendMember(out, "eId", record.EID);
  appendRawMember(out, "eTime", std::to_string(record.ETime));
  if (!record.Description.empty()) appendMember(out, "desc", record.Description);
  out += '}';
  return out;
}

std::string EncodeSystemNotification(const systemNotification& record) {
  std::string out = fmt::format(R"({{"msgType":{})", record.MsgType);
  if (record.Data) appendRawMember(out, "data", *record.Data);
  if (!record.Mode.empty()) appendMember(out, "mode", record.Mode);
  if (!record.Type.empty()) appendMember(out, "type", record.Type);
  if (!record.Description.empty()) appendMember(out, "desc", record.Description);
  out += '}';
  return out;
}

std::string EncodeRestoreStatusEventData(const restoreStatusEventData& record) {
  std::string out = fmt::format(R"({{"success":{})", record.Success);
  appendMember(out, "msg", record.Message);
  out += '}';
  return out;
}

std::string EncodeUploadEventData(const uploadEventData& record) {
  std::string out = "{";
  appendMember(out, "operation", record.Operation);
  appendMember(out, "filename", record.Filename);
  appendRawMember(out, "success", record.Success ? "true" : "false");
  appendMember(out, "msg", record.Message);
  out += '}';
  return out;
}

std::string EncodeLinkStatusPayload(const linkStatusPayload& record) {
  std::string out = fmt::format(R"({{"status":{})", unsigned{record.Status});
  appendMember(out, "peer_node", record.PeerNode);
  appendRawMember(out, "link_type", std::to_string(record.LinkType));
  appendMember(out, "name", record.Name);
  appendRawMember(out, "linkup_attempts", std::to_string(record.LinkUpAttempts));
  appendRawMember(out, "reason", std::to_string(record.Reason));
  out += '}';
  return out;
}

std::optional<systemNotification> StreamNotification(std::string_view eventID, std::string_view data) {
  for (const auto& [id, type] : kNotificationTypes) {
    if (eventID != id) continue;
    // The controller's data stays a text; its members go in key order.
    std::string payload = "{";
    appendMember(payload, "data", data);
    appendMember(payload, "eId", eventID);
    payload += '}';
    systemNotification notification;
    notification.Data = std::move(payload);
    notification.Mode = "e2e";
    notification.Type = type;
    return notification;
  }
  return std::nullopt;
}

Expected<nodeStatusEvent> DecodeNodeStatusEvent(std::string_view data) {
  auto parsed = ParseControllerJSON(data);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the node status is not a JSON object");
  nodeStatusEvent status;
  if (auto read = ReadMember(parsed->get_object(), "mac_addr", status.MAC); !read) return read.error();
  if (auto read = ReadMember(parsed->get_object(), "status", status.Status); !read) return read.error();
  return status;
}

void BuildNodeStatusEvent(event& pending, std::string_view data) {
  pending.MsgType = kDeviceEventMsgType;
  auto status = DecodeNodeStatusEvent(data);
  if (!status) {
    log().Errorf("Not able to parse the data {}", status.error());
    return;
  }
  pending.DeviceInfo.MAC = boost::algorithm::to_upper_copy(status->MAC);
  switch (status->Status) {
    case 1: pending.EID = "STATUS_DOWN"; break;
    case 2: pending.EID = "STATUS_UP"; break;
    case 3:
      pending.EID = "STATUS_UP";
      pending.Description = "Device is online (initiator)";
      break;
    default: break;
  }
}

// Links come either nested, {"link": {...}, "reason": N} with the reason
// outside, or flat.
Expected<linkEventObj> ParseLinksStatusEvent(std::string_view data) {
  auto parsed = ParseControllerJSON(data);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the link event is not a JSON object");
  const auto& object = parsed->get_object();
  if (auto nested = ObjectMember(object, "link"); nested && *nested) {
    linkStatusEvent status;
    auto link = decodeLinkEventObj(**nested);
    if (link && readInt32(object, "reason", status.Reason) && !link->ANodeName.empty()) {
      link->Reason = status.Reason;
      return link;
    }
  }
  return decodeLinkEventObj(object);
}

void FillLinkStatusEvent(event& pending, const linkEventObj& link, std::string_view nodeMAC) {
  pending.DeviceInfo.MAC = boost::algorithm::to_upper_copy(std::string(nodeMAC));
  pending.Description = "Link " + link.Name + (link.IsAlive ? " is Up." : " is Down.");
  linkStatusPayload payload;
  payload.PeerNode = peerNode(link.ZNodeMac);
  payload.LinkType = link.LinkType;
  payload.Name = link.Name;
  payload.LinkUpAttempts = link.LinkupAttempts;
  payload.Reason = link.Reason;
  payload.Status = link.IsAlive ? 0 : 1;
  pending.VarPayload = EncodeLinkStatusPayload(payload);
}

}  // namespace dravik::e2e

// A data line of the controller's event streams and the message it becomes
// (first input line: the event id; the rest: the data line). Every message
// written is valid JSON; a notification carries the line as its "data" text;
// a node status event carries the line's MAC in upper case and the id its
// status names; a link event carries exactly the members it read from the
// line, nested or flat. Texts that are not UTF-8 are written with U+FFFD and
// are compared only when they are UTF-8.
#include <cstdio>
#include <cstdlib>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/json/parse.hpp>

#include "common/json_parse.hpp"
#include "e2e/events.hpp"
#include "fuzz/check.hpp"

namespace {

namespace json = boost::json;
using namespace dravik::e2e;
using dravik::fuzz::Require;

constexpr std::string_view kNodeMAC = "0a:1b:2c:3d:4e:5f";

// Boost.JSON's own parser refuses a text that is not UTF-8.
bool isUTF8(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  boost::system::error_code error;
  (void)json::parse(quoted, error);
  return !error;
}

json::object written(const std::string& text) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  Require(!error && value.is_object(), "a message is written as a JSON object");
  return std::move(value.get_object());
}

// `text` as written, where it can be compared.
bool carries(const json::value* member, std::string_view text) {
  return !isUTF8(text) || (member && member->is_string() && member->get_string() == text);
}

std::string textMember(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// An integer member, 0 when absent or null, and a value no field holds when
// the member is no integer.
std::int64_t numberMember(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || value->is_null()) return 0;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= INT64_MAX) return static_cast<std::int64_t>(value->get_uint64());
  return INT64_MIN;
}

bool boolMember(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_bool() && value->get_bool();
}

// The link's members are those of `source`, its reason that of `reasonSource`.
bool readFrom(const linkEventObj& link, const json::object& source, const json::object& reasonSource) {
  return link.Name == textMember(source, "name") && link.ANodeMac == textMember(source, "a_node_mac") &&
         link.ZNodeMac == textMember(source, "z_node_mac") && link.ANodeName == textMember(source, "a_node_name") &&
         link.ZNodeName == textMember(source, "z_node_name") && link.LinkType == numberMember(source, "link_type") &&
         link.LinkupAttempts == numberMember(source, "linkup_attempts") &&
         link.IsAlive == boolMember(source, "is_alive") && link.Reason == numberMember(reasonSource, "reason");
}

void checkNotification(std::string_view id, std::string_view data) {
  const auto notification = StreamNotification(id, data);
  if (!notification) return;
  const auto message = written(EncodeSystemNotification(*notification));
  Require(numberMember(message, "msgType") == 650 && textMember(message, "mode") == "e2e",
          "a stream notification is an e2e notification");
  const auto* payload = message.if_contains("data");
  Require(payload && payload->is_object(), "a notification's data is an object");
  Require(carries(payload->get_object().if_contains("data"), data), "a notification carries the line as it is");
  Require(carries(payload->get_object().if_contains("eId"), id), "a notification carries the event id");
}

void checkNodeStatus(std::string_view id, std::string_view data) {
  event pending;
  pending.EID = id;
  BuildNodeStatusEvent(pending, data);
  const auto message = written(EncodeEvent(pending));
  Require(numberMember(message, "msgType") == kDeviceEventMsgType, "a node status is a device event");
  const auto status = DecodeNodeStatusEvent(data);
  if (!status) {
    Require(pending.DeviceInfo.MAC.empty() && pending.EID == id, "a line that does not decode names no device");
    return;
  }
  const auto source = dravik::ParseJSON(data);
  Require(source && source->is_object(), "a node status comes from a JSON object");
  Require(status->MAC == textMember(source->get_object(), "mac_addr") &&
              status->Status == numberMember(source->get_object(), "status"),
          "a node status holds the line's members");
  Require(pending.DeviceInfo.MAC == boost::algorithm::to_upper_copy(status->MAC), "the event's MAC is upper case");
  const std::string_view expected =
      status->Status == 1 ? "STATUS_DOWN" : (status->Status == 2 || status->Status == 3 ? "STATUS_UP" : id);
  Require(pending.EID == expected, "the event id is the one the status names");
  Require(carries(message.at("deviceInfo").as_object().if_contains("mac"), pending.DeviceInfo.MAC) ||
              pending.DeviceInfo.MAC.empty(),
          "the event carries the MAC");
}

void checkLinkStatus(std::string_view data) {
  const auto link = ParseLinksStatusEvent(data);
  if (!link) return;
  const auto source = dravik::ParseJSON(data);
  Require(source && source->is_object(), "a link comes from a JSON object");
  const auto& top = source->get_object();
  const auto* nested = top.if_contains("link");
  Require(readFrom(*link, top, top) ||
              (nested && nested->is_object() && !link->ANodeName.empty() && readFrom(*link, nested->get_object(), top)),
          "a link holds the members of the line, nested or flat");

  event pending;
  pending.MsgType = kDeviceEventMsgType;
  pending.EID = "WIRELESS_LINK_STATUS";
  FillLinkStatusEvent(pending, *link, kNodeMAC);
  const auto message = written(EncodeEvent(pending));
  Require(textMember(message.at("deviceInfo").as_object(), "mac") == "0A:1B:2C:3D:4E:5F",
          "the node's MAC is upper case");
  Require(carries(message.if_contains("desc"), "Link " + link->Name + (link->IsAlive ? " is Up." : " is Down.")),
          "the description names the link and its state");
  const auto* payload = message.if_contains("varPayload");
  Require(payload && payload->is_object(), "a link event's payload is an object");
  const auto& fields = payload->get_object();
  Require(numberMember(fields, "status") == (link->IsAlive ? 0 : 1) &&
              numberMember(fields, "link_type") == link->LinkType &&
              numberMember(fields, "linkup_attempts") == link->LinkupAttempts &&
              numberMember(fields, "reason") == link->Reason && carries(fields.if_contains("name"), link->Name),
          "the payload holds the link's members");
  // The prefix takes the place of two bytes, which may cut a character.
  const std::string peer = textMember(fields, "peer_node");
  if (link->ZNodeMac.size() < 2) {
    Require(peer.empty(), "a peer without a MAC is empty");
  } else if (const auto rest = boost::algorithm::to_upper_copy(link->ZNodeMac.substr(2)); isUTF8(rest)) {
    Require((peer.starts_with("30") || peer.starts_with("00")) && peer.substr(2) == rest,
            "the peer is the Z side's MAC behind its prefix");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The agent's log goes to standard output; an error entry for every
  // malformed line would cost more than the parse.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input = dravik::fuzz::AsText(bytes, size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view id = input.substr(0, newline);
  const std::string_view data = input.substr(newline + 1);
  checkNotification(id, data);
  checkNodeStatus(id, data);
  checkLinkStatus(data);
  return 0;
}

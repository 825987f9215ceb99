// The controller's event streams: four long-lived HTTP text streams read line
// by line, each announced event turned into one management message on the
// agent's event queue.
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_text.hpp"
#include "common/trim_space.hpp"
#include "common/unix_time.hpp"
#include "common/task_group.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace asio = boost::asio;
namespace json = boost::json;
namespace {

const logging::Logger& log() { return logging::GetLogger("e2e"); }

constexpr eventStreamSpec kEventStreams[] = {
    {"listenStatusChangeEvents", "/api/stream/statusChanges", "Listening on status events stream: ",
     "Error while listen for status events: ", "Error while listening for status events: ",
     "Panic in listenStatusChangeEvents"},
    {"listenTopologyChangeEvents", "/api/stream/topology", "Listening on topology events stream: ",
     "Error while listen for topology events: ", "Error while listening for topology events: ",
     "Panic in listenTopologyChangeEvents"},
    {"listenPingStatusEvents", "/local/stream/pingStatus", "Listening on ping status stream: ",
     "Error while listen for status events: ", "Error while listening for ping status: ",
     "Panic in listenPingStatusEvents"},
    {"listenIperfStatusEvents", "/local/stream/iperfStatus", "Listening on iperf status stream: ",
     "Error while listen for status events: ", "Error while listening for iperf status: ",
     "Panic in listenIperfStatusEvents"},
};

constexpr auto kStreamRetry = std::chrono::seconds(1);
constexpr std::string_view kEType = "Zarvix60";
constexpr std::string_view kEventPrefix = "event: ";
constexpr std::string_view kDataPrefix = "data: ";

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
  for (auto [key, text] : {std::pair{"name", &link.Name}, {"a_node_mac", &link.ANodeMac}, {"z_node_mac", &link.ZNodeMac},
                           {"a_node_name", &link.ANodeName}, {"z_node_name", &link.ZNodeName}})
    if (auto read = ReadMember(object, key, *text); !read) return read.error();
  for (auto [key, number] :
       {std::pair{"link_type", &link.LinkType}, {"linkup_attempts", &link.LinkupAttempts}, {"reason", &link.Reason}})
    if (auto read = readInt32(object, key, *number); !read) return read.error();
  if (auto read = ReadMember(object, "is_alive", alive); !read) return read.error();
  link.IsAlive = alive.value_or(false);
  return link;
}

// Links come either nested, {"link": {...}, "reason": N} with the reason
// outside, or flat.
Expected<linkEventObj> parseLinksStatusEvent(std::string_view data) {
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

Expected<nodeStatusEvent> decodeNodeStatusEvent(std::string_view data) {
  auto parsed = ParseControllerJSON(data);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the node status is not a JSON object");
  nodeStatusEvent status;
  if (auto read = ReadMember(parsed->get_object(), "mac_addr", status.MAC); !read) return read.error();
  if (auto read = ReadMember(parsed->get_object(), "status", status.Status); !read) return read.error();
  return status;
}

// The first two characters of the Z side's MAC give way to the peer's own
// prefix: "30" for the vendor's ":CB:C7" range, "00" otherwise.
std::string peerNode(std::string_view zNodeMac) {
  if (zNodeMac.size() < 2) return "";
  std::string rest = boost::algorithm::to_upper_copy(std::string(zNodeMac.substr(2)));
  return (rest.size() >= 6 && rest.starts_with(":CB:C7") ? "30" : "00") + rest;
}

void buildNodeStatusEvent(event& pending, std::string_view data) {
  pending.MsgType = kDeviceEventMsgType;
  auto status = decodeNodeStatusEvent(data);
  if (!status) {
    log().Errorf("Not able to parse the data {}", status.error());
    return;
  }
  pending.DeviceInfo.MAC = boost::algorithm::to_upper_copy(status->MAC);
  switch (status->Status) {
    case 1:
      pending.EID = "STATUS_DOWN";
      break;
    case 2:
      pending.EID = "STATUS_UP";
      break;
    case 3:
      pending.EID = "STATUS_UP";
      pending.Description = "Device is online (initiator)";
      break;
    default:
      break;
  }
}

// A waiting push gives up when the caller's context ends: the task's
// cancellation reaches the send.
asio::awaitable<void> push(agent::EventQueue& events, std::string text) {
  co_await events.async_send(boost::system::error_code(), std::move(text), asio::as_tuple(asio::use_awaitable));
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

boost::asio::awaitable<void> E2E::EventStreamListener(Context::Ptr ctx, std::shared_ptr<agent::EventQueue> queue) {
  log().Debugf("Invoked EventStreamListener");
  if (!setEventChannel(queue)) {
    log().Warnf("There is already an EventStreamListener running");
    log().Debugf("Exited EventStreamListener");
    co_return;
  }
  TaskGroup tasks(ctx->Executor());
  for (const auto& stream : kEventStreams) {
    auto lines = std::make_shared<LineQueue>(ctx->Executor(), kLineQueueSize);
    tasks.Spawn(*ctx, constructAndPushEvent(ctx, lines, queue), [](std::exception_ptr) {});
    tasks.Spawn(*ctx, listenEvents(ctx, stream, lines), [](std::exception_ptr) {});
  }
  co_await ctx->Wait();
  log().Debugf("Exiting EventStreamListener");
  // The caller's cancellation may have reached this task too; the wait for
  // the tasks must still happen.
  co_await asio::this_coro::reset_cancellation_state();
  co_await tasks.Join();
  log().Debugf("Exited EventStreamListener");
}

boost::asio::awaitable<void> E2E::listenEvents(Context::Ptr ctx, const eventStreamSpec& stream,
                                               std::shared_ptr<LineQueue> lines) {
  // The context's cancellation reaches this task too; the task still has to
  // finish its pause and log its end instead of throwing at the next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  log().Debugf("Invoked {}", stream.reader);
  const std::string url = streamingAPIURL_ + std::string(stream.path);
  log().Debugf("{}{}", stream.listening, url);
  const http::Client client = client_;
  const http::LineHandler onLine = [lines](std::string line) -> asio::awaitable<void> {
    co_await lines->async_send(boost::system::error_code(), std::move(line), asio::use_awaitable);
  };
  while (!ctx->Done()) {
    // Failures while the context ends are the shutdown itself, not worth a
    // line in the log.
    try {
      http::Request request{"GET", url, {}, {}};
      auto end = co_await client.Stream(ctx, std::move(request), onLine);
      if (!end && !ctx->Done()) log().Errorf("{}{}", stream.requestFailed, end.error());
      if (end && !ctx->Done()) log().Errorf("{}{}", stream.ended, end->reason);
    } catch (const std::exception&) {
      if (!ctx->Done()) log().Errorf("{}", stream.fault);
    }
    const bool again = co_await ctx->Sleep(kStreamRetry);
    if (!again) break;
  }
  log().Debugf("Exiting {}", stream.reader);
  log().Debugf("Exited {}", stream.reader);
}

boost::asio::awaitable<void> E2E::constructAndPushEvent(Context::Ptr ctx, std::shared_ptr<LineQueue> lines,
                                                        std::shared_ptr<agent::EventQueue> events) {
  log().Debugf("Invoked constructAndPushEvent");
  event pending;
  // The pending id expires `idLifetime` after the last line was handled.
  // Checked when the next line comes, which is all the expiry can change:
  // a racing timer could lose a line arriving just as it fires.
  auto expiry = std::chrono::steady_clock::now() + eventTiming_.idLifetime;
  while (!ctx->Done()) {
    auto [error, line] = co_await lines->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error || ctx->Done()) break;
    if (std::chrono::steady_clock::now() >= expiry) pending.EID.clear();
    try {
      if (line.starts_with("event:")) {
        pending = event{};
        pending.DeviceInfo.EType = kEType;
        std::string_view id = line;
        if (id.starts_with(kEventPrefix)) id.remove_prefix(kEventPrefix.size());
        pending.EID = TrimSpace(id);
      } else if (line.starts_with("data:")) {
        if (pending.EID.empty()) {
          log().Errorf("Event data received but no eID to associate to, Discarding {}", line);
        } else {
          std::string_view data = line;
          if (data.starts_with(kDataPrefix)) data.remove_prefix(kDataPrefix.size());
          auto built = co_await eventStructBuilder(pending, std::string(TrimSpace(data)), *events);
          if (built && pending.MsgType != 0) co_await push(*events, EncodeEvent(pending));
        }
      }
    } catch (const std::exception& e) {
      if (ctx->Done()) break;
      log().Errorf("Error while building an event: {}", e.what());
    }
    expiry = std::chrono::steady_clock::now() + eventTiming_.idLifetime;
  }
  log().Debugf("Exiting constructAndPushEvent");
  log().Debugf("Exited constructAndPushEvent");
}

boost::asio::awaitable<Expected<void>> E2E::eventStructBuilder(event& pending, std::string data,
                                                               agent::EventQueue& events) {
  log().Debugf("eID:{} , data:{}", pending.EID, data);
  pending.ETime = UnixSeconds();

  for (const auto& [id, type] : kNotificationTypes) {
    if (pending.EID != id) continue;
    // The controller's data stays a text; its members go in key order.
    std::string payload = "{";
    appendMember(payload, "data", data);
    appendMember(payload, "eId", pending.EID);
    payload += '}';
    systemNotification notification;
    notification.Data = std::move(payload);
    notification.Mode = "e2e";
    notification.Type = type;
    co_await push(events, EncodeSystemNotification(notification));
    co_return Expected<void>();
  }

  if (pending.EID == "EVENT_NODE_STATUS") {
    buildNodeStatusEvent(pending, data);
    co_return Expected<void>();
  }
  if (pending.EID != "EVENT_LINK_STATUS") co_return Errorf("event {} not supported", pending.EID);

  pending.MsgType = kDeviceEventMsgType;
  pending.EID = "WIRELESS_LINK_STATUS";
  auto link = parseLinksStatusEvent(data);
  if (!link) {
    log().Errorf("Not able to parse the data {}", link.error());
    co_return Expected<void>();
  }
  auto node = co_await getNode(link->ANodeName);
  if (!node) {
    log().Errorf("Cannot get device details {}", node.error());
    co_return node.error();
  }
  const auto* mac = node->if_contains("mac_addr");
  if (!mac || !mac->is_string()) co_return Errorf("MAC information is not available for {}", link->ANodeName);
  pending.DeviceInfo.MAC = boost::algorithm::to_upper_copy(std::string(mac->get_string()));
  pending.Description = "Link " + link->Name;

  linkStatusPayload payload;
  payload.PeerNode = peerNode(link->ZNodeMac);
  payload.LinkType = link->LinkType;
  payload.Name = link->Name;
  payload.LinkUpAttempts = link->LinkupAttempts;
  payload.Reason = link->Reason;
  payload.Status = link->IsAlive ? 0 : 1;
  pending.Description += link->IsAlive ? " is Up." : " is Down.";
  pending.VarPayload = EncodeLinkStatusPayload(payload);
  co_return Expected<void>();
}

}  // namespace dravik::e2e

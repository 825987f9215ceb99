// The controller's event streams: four long-lived HTTP text streams read line
// by line, each announced event turned into one management message on the
// agent's event queue.
#include <chrono>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/task_group.hpp"
#include "common/trim_space.hpp"
#include "common/unix_time.hpp"
#include "e2e/e2e.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace asio = boost::asio;
namespace {

constexpr eventStreamSpec kEventStreams[] = {
    {"listenStatusChangeEvents", "/api/stream/statusChanges",
     "Listening on status events stream: ", "Error while listen for status events: ",
     "Error while listening for status events: ", "Panic in listenStatusChangeEvents"},
    {"listenTopologyChangeEvents", "/api/stream/topology",
     "Listening on topology events stream: ", "Error while listen for topology events: ",
     "Error while listening for topology events: ", "Panic in listenTopologyChangeEvents"},
    {"listenPingStatusEvents", "/local/stream/pingStatus",
     "Listening on ping status stream: ", "Error while listen for status events: ",
     "Error while listening for ping status: ", "Panic in listenPingStatusEvents"},
    {"listenIperfStatusEvents", "/local/stream/iperfStatus",
     "Listening on iperf status stream: ", "Error while listen for status events: ",
     "Error while listening for iperf status: ", "Panic in listenIperfStatusEvents"},
};

constexpr auto kStreamRetry = std::chrono::seconds(1);
constexpr std::string_view kEType = "Zarvix60";
constexpr std::string_view kEventPrefix = "event: ";
constexpr std::string_view kDataPrefix = "data: ";

// A waiting push gives up when the caller's context ends: the task's
// cancellation reaches the send.
asio::awaitable<void> push(agent::EventQueue& events, std::string text) { co_await SendText(events, std::move(text)); }

}  // namespace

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
    if (const auto error = co_await SendText(*lines, std::move(line))) throw boost::system::system_error(error);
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
    auto [error, line] = co_await ReceiveText(*lines);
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
  if (auto notification = StreamNotification(pending.EID, data)) {
    co_await push(events, EncodeSystemNotification(*notification));
    co_return Expected<void>();
  }
  if (pending.EID == "EVENT_NODE_STATUS") {
    BuildNodeStatusEvent(pending, data);
    co_return Expected<void>();
  }
  if (pending.EID != "EVENT_LINK_STATUS") co_return Errorf("event {} not supported", pending.EID);

  pending.MsgType = kDeviceEventMsgType;
  pending.EID = "WIRELESS_LINK_STATUS";
  auto link = ParseLinksStatusEvent(data);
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
  FillLinkStatusEvent(pending, *link, mac->get_string());
  co_return Expected<void>();
}

}  // namespace dravik::e2e

#include <chrono>
#include <exception>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "agent/agent.hpp"
#include "agent/constants.hpp"
#include "agent/log.hpp"
#include "agent/msg_types.hpp"
#include "agent/session_task.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace asio = boost::asio;
namespace {

// The listener's records all begin with their type; only a repeated bulk
// request (150) needs decoding, so the others go out without being parsed.
bool mayBeBulkRequest(std::string_view record) {
  constexpr std::string_view kPrefix = R"({"msgType":)";
  if (!record.starts_with(kPrefix)) return true;
  record.remove_prefix(kPrefix.size());
  const auto digits = record.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return true;
  return record.substr(0, digits) == "150" || (record[digits] != ',' && record[digits] != '}');
}

}  // namespace

// The tasks below end when the session's context does: they look at Done()
// before every wait (the context's cancellation reaches only waits already
// begun) and take a cancelled wait as the end, never as an exception.

asio::awaitable<void> Agent::queueMessage(std::string text) {
  if (ctx_->Done()) co_return;
  (void)co_await SendText(*writeChannel_, std::move(text));
}

asio::awaitable<void> Agent::handleIncomingWSMessage() {
  co_await asio::this_coro::throw_if_cancelled(false);
  log().Debugf("Invoked handleIncomingWSMessage");
  while (!ctx_->Done()) {
    auto [error, text] = co_await ReceiveText(*readChannel_);
    if (error) break;
    auto msg = DecodeRespStruct(text);
    if (!msg) {
      log().Errorf("Error:{} Message:{}", msg.error(), text);
      continue;
    }
    // Read afresh for every message: the claim is handled here, and the very
    // next message is already the managed handler's.
    if (state_ == kConnected) {
      if (!co_await handlers_.WaitBelow(kMaxManagedHandlers, *ctx_)) break;
      handlers_.Spawn(*ctx_, msgHandlerManaged(std::move(*msg)), logEscapedException);
      continue;
    }
    auto guard = co_await unmngdMsgHndlr_.Lock();
    if (!guard) break;
    co_await msgHandlerUnManaged(std::move(*msg));
  }
  log().Debugf("Exiting handleIncomingWSMessage");
  log().Debugf("Exited handleIncomingWSMessage");
}

asio::awaitable<void> Agent::handleEventStream() {
  co_await asio::this_coro::throw_if_cancelled(false);
  log().Debugf("Invoked handleEventStream ");
  TaskGroup listener(executor_);
  if (!ctx_->Done()) listener.Spawn(*ctx_, ctlr_->EventStreamListener(ctx_, eventStream_), logEscapedException);
  while (!ctx_->Done()) {
    auto [error, record] = co_await ReceiveText(*eventStream_);
    if (error) break;
    // A bulk request the adapter repeats is answered like the server's own;
    // everything else goes out exactly as the listener wrote it.
    if (mayBeBulkRequest(record)) {
      if (auto msg = DecodeRespStruct(record); msg && msg->MsgType == kBulkAPIRequest) {
        if (!co_await handlers_.WaitBelow(kMaxManagedHandlers, *ctx_)) break;
        handlers_.Spawn(*ctx_, msgHandlerManaged(std::move(*msg)), logEscapedException);
        continue;
      }
    }
    co_await queueMessage(std::move(record));
  }
  log().Debugf("Exiting handleEventStream ");
  co_await listener.Join();
  log().Debugf("Exited handleEventStream ");
}

}  // namespace dravik::agent

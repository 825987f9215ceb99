#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "common/no_throw.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUnclaimReason = "SRV_DEVICE_UNCLAIM";

}  // namespace

// Texts and pings run as two loops so that neither waits for the other's
// event: a text taken from the queue is never dropped because a tick came at
// the same moment. The write lock keeps their writes apart.
boost::asio::awaitable<void> Agent::writer() {
  using namespace asio::experimental::awaitable_operators;
  log().Debugf("Invoked writer");
  try {
    co_await (sendTexts() && sendPings());
  } catch (const std::exception&) {
    // The session's end cancels both loops; texts still queued are not sent.
  }
  log().Debugf("Exiting Writer");
}

boost::asio::awaitable<void> Agent::sendTexts() {
  for (;;) {
    auto [error, text] = co_await ReceiveText(*writeChannel_);
    if (error) co_return;
    auto connection = ws_;
    if (!connection) continue;
    log().Debugf("{}", text);
    auto guard = co_await wsWriteLock_.Lock();
    if (!guard) co_return;
    // Texts already waiting go out together with this one, in one network
    // write: a burst of events would otherwise cost a system call each.
    const bool moreFollows = writeChannel_->ready();
    const auto written = co_await connection->WriteText(text, timing_.writeDeadline, moreFollows);
    guard.reset();
    if (!written) {
      log().Errorf("Error: {}", written.error());
      const bool paused = co_await ctx_->Sleep(timing_.writeFailurePause);
      if (!paused) co_return;
    }
  }
}

// Pings keep the exact period, without a random addition: the server judges
// the session's health by them, and sessions of different devices start at
// different moments anyway.
boost::asio::awaitable<void> Agent::sendPings() {
  std::uint16_t counter = 0;
  asio::steady_timer ticker(executor_);
  auto next = std::chrono::steady_clock::now() + timing_.pingPeriod;
  for (;;) {
    ticker.expires_at(next);
    auto [error] = co_await ticker.async_wait(kNoThrow);
    if (error) co_return;
    // A tick missed while a write held the lock is dropped, not caught up.
    const auto now = std::chrono::steady_clock::now();
    do next += timing_.pingPeriod;
    while (next <= now);
    auto connection = ws_;
    if (!connection) continue;
    log().Debugf("Sending Ping...{}", counter);
    auto guard = co_await wsWriteLock_.Lock();
    if (!guard) co_return;
    const auto sent = co_await connection->Ping(std::to_string(counter), timing_.writeDeadline);
    guard.reset();
    if (!sent) log().Errorf("Ping Error: {}", sent.error());
    ++counter;
  }
}

boost::asio::awaitable<void> Agent::reader() {
  log().Debugf("Invoked Reader");
  auto connection = ws_;
  // The watcher holds no reference to the agent: it may outlive the reader.
  ctx_->Spawn(
      [](Context::Ptr ctx, std::shared_ptr<ws::Connection> watched) -> asio::awaitable<void> {
        co_await ctx->Wait();
        watched->CloseSocket();
      }(ctx_, connection),
      [](std::exception_ptr) {});

  // Only pongs prove the server alive: data messages and the server's own
  // pings leave the deadline where it is.
  const auto readDeadline = timing_.readDeadline;
  connection->SetReadDeadline(readDeadline);
  connection->SetPongHandler([raw = connection.get(), readDeadline](std::string_view payload) {
    log().Debugf("Received Pong...{}", payload);
    raw->SetReadDeadline(readDeadline);
  });
  log().Debugf("Set Read deadline to {}seconds",
               std::chrono::duration_cast<std::chrono::seconds>(readDeadline).count());

  std::string failure;
  try {
    for (;;) {
      auto message = co_await connection->Read();
      if (!message) {
        failure = message.error().Message();
        break;
      }
      if (message->droppedSize) {
        log().Errorf("Error: message of {} bytes dropped, above the limit of {} bytes", *message->droppedSize,
                     ws::kDefaultMaxMessageSize);
        continue;
      }
      log().Debugf("{}", message->payload);
      const auto queued = std::chrono::steady_clock::now();
      const auto error = co_await SendText(*readChannel_, std::move(message->payload));
      // While the dispatcher holds the queue full, nothing is read, pongs
      // included: that wait is the agent's own back-pressure, not the
      // server's silence.
      connection->PostponeReadDeadline(std::chrono::steady_clock::now() - queued);
      if (error) {
        failure = error.message();
        break;
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }

  log().Errorf("{}", failure);
  if (const auto close = connection->ReceivedClose(); close && close->code != ws::kCloseGoingAway &&
                                                      close->code != ws::kCloseAbnormal &&
                                                      close->reason == kUnclaimReason) {
    log().Infof("Since its DEVICE UNCLAIM, wait for sometime before exiting");
    exitDelay_ = std::chrono::duration_cast<std::chrono::seconds>(timing_.unclaimExitDelay);
  }
  log().Debugf("Exiting Reader");
}

}  // namespace dravik::agent

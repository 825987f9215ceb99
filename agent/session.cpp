// The session's lifecycle: Run waits for the session to end and for its
// tasks, Disconnect ends it from any task.
#include <algorithm>
#include <exception>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/constants.hpp"
#include "agent/log.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

namespace asio = boost::asio;

// "1m0s" for 60 seconds, "5s" for 5.
std::string minutesAndSeconds(std::chrono::seconds delay) {
  const auto minutes = delay.count() / 60;
  const auto seconds = delay.count() % 60;
  return minutes > 0 ? fmt::format("{}m{}s", minutes, seconds) : fmt::format("{}s", seconds);
}

}  // namespace

boost::asio::awaitable<void> Agent::Run(std::string token) {
  (void)co_await connect(token);
  if (state_ == kNotConnected) {
    log().Infof("Exited Agent");
    co_return;
  }
  if (state_ == kConnectingOpen) {
    tasks_.Spawn(*ctx_, handleIncomingWSMessage(), [](std::exception_ptr) {});
    co_await ctx_->Wait();
    log().Infof("Exiting Agent");
  }
  // Also after a session that ended before the dispatcher started: its
  // reader and writer hold the agent until they are gone.
  // The session's context has ended, and its end reaches every task: a task
  // still running after the limit is stuck.
  const auto deadline = std::chrono::steady_clock::now() + timing_.taskWaitLimit;
  const bool handled = co_await handlers_.Join(deadline - std::chrono::steady_clock::now());
  const bool ended = handled && co_await tasks_.Join(deadline - std::chrono::steady_clock::now());
  if (!ended) log().Fatalf("Abnormal exit");

  if (exitDelay_.count() > 0) log().Infof("Sleeping for {} before Reconnecting", minutesAndSeconds(exitDelay_));
  setState(kDisconnected, fmt::format("Reconnecting in {} seconds", exitDelay_.count()), "");
  // The session's context has ended by now; the pause after a release has a
  // context of its own, which only a signal (Disconnect) ends.
  exitPause_ = Context::Background(executor_);
  (void)co_await exitPause_->Sleep(exitDelay_);
  log().Infof("Exited Agent");
}

void Agent::spawnDisconnect(std::string reason) {
  // Counted, so that Run does not return (and the agent go away) while it runs.
  tasks_.SpawnDetached(Disconnect(std::move(reason)), [](std::exception_ptr) {});
}

boost::asio::awaitable<void> Agent::sendClose(std::shared_ptr<ws::Connection> connection, std::string reason) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(executor_, timing_.closeLimit);
  auto locked = co_await (wsWriteLock_.Lock() || limit.async_wait(asio::use_awaitable));
  auto* guard = std::get_if<0>(&locked);
  if (!guard || !*guard) co_return;
  const auto left = std::max<std::chrono::steady_clock::duration>(limit.expiry() - std::chrono::steady_clock::now(),
                                                                  std::chrono::milliseconds(1));
  co_await connection->Close(ws::kCloseGoingAway, std::move(reason), left);
}

boost::asio::awaitable<void> Agent::Disconnect(std::string reason) {
  log().Infof("Disconnecting Agent");
  if (exitPause_) exitPause_->Cancel();
  if (state_ == kDisconnected || disconnecting_) {
    log().Debugf("Agent is disconnected");
    co_return;
  }
  disconnecting_ = true;
  if (auto connection = ws_) {
    try {
      co_await sendClose(connection, std::move(reason));
    } catch (const std::exception&) {
      // Errors of the close message are ignored: the session ends anyway.
    }
    connection->CloseSocket();
  }
  if (ctx_) ctx_->Cancel();
  setState(kDisconnected, "", "");
  log().Debugf("Agent is disconnected");
}

}  // namespace dravik::agent

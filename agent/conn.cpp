#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent.hpp"
#include "agent/constants.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

const logging::Logger& log() { return logging::GetLogger("agent"); }

}  // namespace

// This build has no management session yet: the agent holds its place until
// it is disconnected, so supervision and signals behave as they will with one.
boost::asio::awaitable<Expected<void>> Agent::connect(const std::string&) {
  co_await ctx_->Wait();
  co_return Expected<void>();
}

boost::asio::awaitable<void> Agent::Run(std::string token) {
  (void)co_await connect(token);
  if (state_ != kNotConnected) {
    if (exitDelay_.count() > 0) log().Infof("Sleeping for {}m{}s before Reconnecting", exitDelay_.count() / 60,
                                             exitDelay_.count() % 60);
    setState(kDisconnected, fmt::format("Reconnecting in {} seconds", exitDelay_.count()), "");
    // Not bound to the agent's context, which has ended by now: the wait
    // after a release must hold even though the connection is gone.
    boost::asio::steady_timer pause(executor_, exitDelay_);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  log().Infof("Exited Agent");
}

boost::asio::awaitable<void> Agent::Disconnect(std::string) {
  log().Infof("Disconnecting Agent");
  if (state_ != kDisconnected) {
    if (ctx_) ctx_->Cancel();
    setState(kDisconnected, "", "");
  }
  log().Debugf("Agent is disconnected");
  co_return;
}

}  // namespace dravik::agent

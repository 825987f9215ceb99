#include <algorithm>
#include <exception>
#include <variant>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/constants.hpp"
#include "agent/errors.hpp"
#include "agent/random.hpp"
#include "agent/registration_message.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

namespace asio = boost::asio;

const logging::Logger& log() { return logging::GetLogger("agent"); }

constexpr std::uint16_t kCloseGoingAway = 1001;
// Bound of the random addition to the configured waits, in seconds.
constexpr std::int64_t kConfiguredJitter = 20;

// "1m0s" for 60 seconds, "5s" for 5.
std::string minutesAndSeconds(std::chrono::seconds delay) {
  const auto minutes = delay.count() / 60;
  const auto seconds = delay.count() % 60;
  return minutes > 0 ? fmt::format("{}m{}s", minutes, seconds) : fmt::format("{}s", seconds);
}

}  // namespace

boost::asio::awaitable<Expected<void>> Agent::serverConnect(const std::string& location, const std::string& cookie) {
  const auto separator = location.find("://");
  if (separator == std::string::npos || location.find("://", separator + 3) != std::string::npos)
    co_return newAgtError(kCodeInternalError, fmt::format("Bad Server URL {}", location));
  const std::string scheme = boost::algorithm::to_lower_copy(location.substr(0, separator));
  std::string wsScheme;
  if (scheme == "https") {
    wsScheme = "wss";
  } else if (scheme == "http") {
    wsScheme = "ws";
  } else {
    co_return newAgtError(kCodeInternalError, "Unsupported protocol");
  }

  auto addresses = co_await ctlr_->GetMgmtAddress();
  if (!addresses) {
    log().Errorf("Error while fetching management IP Address of controller{}", addresses.error());
    co_return newAgtError(kCodeInternalError, "Unable to fetch the management IP address of controller");
  }

  const std::string url = fmt::format("{}://{}?{}&type={}&serialNo={}&mac={}&mode={}&deployment={}", wsScheme,
                                      location.substr(separator + 3), cookie, management_.eType, management_.serialNo,
                                      management_.mac, ctlr_->Mode(), system_->GetDeployment());
  log().Infof("Connecting to Server: {}", url);

  if (wsScheme == "wss" && !tlsConfig_) {
    // Without its own TLS settings the connection would trust the system's
    // roots, which must not stand in for the pinned ones.
    log().Errorf("WS Connect error tls: no trusted roots could be set up");
    co_return newAgtError(kCodeConnectionError, "");
  }
  ws::DialOptions options;
  options.headers.push_back({"User-Agent", management_.userAgentHeader});
  options.tls = tlsConfig_;
  options.offerCompression = true;
  options.timeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.handshakeLimit);
  auto dialed = co_await ws::Connection::Dial(ctx_, url, std::move(options));
  if (auto* failed = std::get_if<ws::DialError>(&dialed)) {
    if (failed->status == 0) {
      log().Errorf("WS Connect error {}", failed->error);
    } else if (failed->status == 502) {
      log().Errorf("WS Connect error: {} , status:{} ", failed->error, failed->status);
    } else if (!failed->body) {
      log().Errorf("Reponse body read error {}", failed->body.error());
      log().Errorf("WS Connect error: {}, status:{}  ", failed->error, failed->status);
    } else {
      log().Errorf("WS Connect error: {}, status:{}, message:{} ", failed->error, failed->status, *failed->body);
    }
    co_return newAgtError(kCodeConnectionError, "");
  }
  ws_ = std::get<std::shared_ptr<ws::Connection>>(std::move(dialed));

  tasks_.Spawn(*ctx_, reader(), [this](std::exception_ptr) {
    // Whatever ended the reader, the session ends with it.
    spawnDisconnect("Ping loss");
    log().Debugf("Exited Reader");
  });
  tasks_.Spawn(*ctx_, writer(), [](std::exception_ptr) { log().Debugf("Exited writer"); });

  registrationFacts facts;
  facts.activeSwVersion = co_await ctlr_->Version();
  facts.daVersion = system_->GetVersion();
  facts.ipAddress = addresses->ipv4;
  facts.ipv6Address = addresses->ipv6;
  facts.mode = ctlr_->Mode();
  facts.options = co_await ctlr_->GetRegistrationOptions();
  facts.serialNo = management_.serialNo;
  facts.type = management_.eType;
  if (auto registration = buildRegistrationMessage(facts)) {
    co_await queueMessage(std::move(*registration));
  } else {
    log().Errorf("{}", registration.error());
  }
  co_return Expected<void>();
}

std::chrono::seconds Agent::serverSetWait() const {
  return reconnectDelay_ + std::chrono::seconds(RandomBelow(reconnectDelta_));
}

boost::asio::awaitable<Expected<void>> Agent::connect(const std::string& token) {
  std::uint8_t attempts = 0;
  for (;;) {
    auto found = co_await routerConnect(token);
    if (found) {
      log().Infof("Redirecting to Server: {}", found->location);
      attempts = 0;
      while (attempts < config_->GetConnectionRetry()) {
        setState(kConnecting, "", "");
        auto opened = co_await serverConnect(found->location, found->cookie);
        if (opened) {
          setState(kConnectingOpen, "", "");
          co_return Expected<void>();
        }
        setState(kConnecting, "", opened.error().Message());
        log().Errorf("{}", opened.error());
        const auto wait = reconnectDelay_.count() != 0
                              ? serverSetWait()
                              : config_->GetShortTimeoutInSec() + std::chrono::seconds(RandomBelow(kConfiguredJitter));
        log().Infof("Reconnecting Server in {} seconds", wait.count());
        const bool waited = co_await ctx_->Sleep(wait.count() * timing_.backoffSecond);
        if (!waited) co_return opened.error();
        ++attempts;
      }
      // Retries are used up: a failing discovery now waits long.
      continue;
    }

    const Error failure = found.error();
    std::chrono::seconds wait{0};
    switch (failure.Code()) {
      case kCodeMoved:
        continue;
      case kCodeInvalidConfiguration:
        setState(kNotConnected, "", failure.Message());
        co_return failure;
      case kCodeTooManyRequests:
        wait = config_->GetLongTimeoutInSec();
        break;
      default:
        setState(kDiscovering, "", failure.Message());
        if (reconnectDelay_.count() != 0) {
          wait = serverSetWait();
        } else if (attempts < config_->GetConnectionRetry()) {
          wait = config_->GetShortTimeoutInSec() + std::chrono::seconds(RandomBelow(kConfiguredJitter));
          ++attempts;
        } else {
          wait = config_->GetLongTimeoutInSec() + std::chrono::seconds(RandomBelow(kConfiguredJitter));
          attempts = 0;
        }
    }
    const std::string announcement = fmt::format("Reconnecting in {} seconds", wait.count());
    log().Infof("{}", announcement);
    setState(state_, announcement, "");
    const bool waited = co_await ctx_->Sleep(wait.count() * timing_.backoffSecond);
    if (!waited) co_return failure;
  }
}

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
  const auto left = std::max<std::chrono::steady_clock::duration>(
      limit.expiry() - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  co_await connection->Close(kCloseGoingAway, std::move(reason), left);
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

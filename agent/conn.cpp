// Connecting: discovery, then the server's WebSocket and the registration,
// each tried again after a wait.
#include <exception>
#include <variant>

#include <boost/algorithm/string/case_conv.hpp>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/constants.hpp"
#include "agent/errors.hpp"
#include "agent/log.hpp"
#include "agent/random.hpp"
#include "agent/registration_message.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

// Bound of the random addition to the configured waits, in seconds.
constexpr std::int64_t kConfiguredJitter = 20;

// A configured wait with its random addition.
std::chrono::seconds withJitter(std::chrono::seconds base) {
  // With a base of 30 seconds and a draw of 7, the wait is 37 seconds.
  return base + std::chrono::seconds(RandomBelow(kConfiguredJitter));
}

// Picks the log line by how far the dial got. The body is an Expected, so its error branch has to
// come before the last one, which dereferences it. A 502 is logged without looking at the body at
// all.
void logDialFailure(const ws::DialError& failed) {
  if (failed.status == 0) {
    log().Errorf("WS Connect error {}", failed.error);
  } else if (failed.status == 502) {
    log().Errorf("WS Connect error: {} , status:{} ", failed.error, failed.status);
  } else if (!failed.body) {
    log().Errorf("Reponse body read error {}", failed.body.error());
    log().Errorf("WS Connect error: {}, status:{}  ", failed.error, failed.status);
  } else {
    log().Errorf("WS Connect error: {}, status:{}, message:{} ", failed.error, failed.status, *failed.body);
  }
}

// The WebSocket scheme for the server's location: wss for https, ws for http.
Expected<std::string> webSocketScheme(const std::string& location) {
  const auto separator = location.find("://");
  if (separator == std::string::npos || location.find("://", separator + 3) != std::string::npos)
    return newAgtError(kCodeInternalError, fmt::format("Bad Server URL {}", location));
  const std::string scheme = boost::algorithm::to_lower_copy(location.substr(0, separator));
  if (scheme == "https") return std::string("wss");
  if (scheme == "http") return std::string("ws");
  return newAgtError(kCodeInternalError, "Unsupported protocol");
}

}  // namespace

// Opens the session in a fixed order. Whatever can fail without the network being used for the
// session, the scheme and the controller's addresses, comes before the dial. After it, ws_ is set
// before the reader and writer start, and the registration is queued last, when a writer is there
// to drain the queue.
boost::asio::awaitable<Expected<void>> Agent::serverConnect(const std::string& location, const std::string& cookie) {
  const auto scheme = webSocketScheme(location);
  if (!scheme) co_return scheme.error();
  auto addresses = co_await ctlr_->GetMgmtAddress();
  if (!addresses) {
    log().Errorf("Error while fetching management IP Address of controller{}", addresses.error());
    co_return newAgtError(kCodeInternalError, "Unable to fetch the management IP address of controller");
  }
  // The location's own text, unescaped, with only its scheme changed: the
  // server reads the cookie as the first query parameter.
  const std::string url = fmt::format("{}://{}?{}&type={}&serialNo={}&mac={}&mode={}&deployment={}", *scheme,
                                      location.substr(location.find("://") + 3), cookie, management_.eType,
                                      management_.serialNo, management_.mac, ctlr_->Mode(), system_->GetDeployment());
  log().Infof("Connecting to Server: {}", url);
  auto dialed = co_await dialServer(url, *scheme == "wss");
  if (!dialed) co_return dialed.error();
  ws_ = std::move(*dialed);
  startSessionIO();
  co_await queueRegistration(*addresses);
  co_return Expected<void>();
}

// Turns both ways of failing, no TLS settings and a failed dial, into a connection error with an
// empty text; the detail goes to the log only.
boost::asio::awaitable<Expected<std::shared_ptr<ws::Connection>>> Agent::dialServer(const std::string& url,
                                                                                    bool secure) {
  if (secure && !tlsConfig_) {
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
  // Dial answers with either a DialError or the connection, so once this test has failed the
  // std::get below cannot throw.
  if (auto* failed = std::get_if<ws::DialError>(&dialed)) {
    logDialFailure(*failed);
    co_return newAgtError(kCodeConnectionError, "");
  }
  co_return std::get<std::shared_ptr<ws::Connection>>(std::move(dialed));
}

// Both tasks are counted in tasks_, which Run joins before the agent may go away; that is what
// keeps the captured this valid in the reader's callback. The callback ignores the exception it is
// given, so a normal end and a throw lead to the same disconnect. The writer's end is only logged
// here.
void Agent::startSessionIO() {
  tasks_.Spawn(*ctx_, reader(), [this](std::exception_ptr) {
    // Whatever ended the reader, the session ends with it.
    spawnDisconnect("Ping loss");
    log().Debugf("Exited Reader");
  });
  tasks_.Spawn(*ctx_, writer(), [](std::exception_ptr) { log().Debugf("Exited writer"); });
}

// Gathers the facts and queues the message. If it cannot be built, that is logged and nothing is
// queued, yet serverConnect still reports an open session.
boost::asio::awaitable<void> Agent::queueRegistration(const MgmtAddress& addresses) {
  registrationFacts facts;
  facts.activeSwVersion = co_await ctlr_->Version();
  facts.daVersion = system_->GetVersion();
  facts.ipAddress = addresses.ipv4;
  facts.ipv6Address = addresses.ipv6;
  facts.mode = ctlr_->Mode();
  facts.options = co_await ctlr_->GetRegistrationOptions();
  facts.serialNo = management_.serialNo;
  facts.type = management_.eType;
  if (auto registration = buildRegistrationMessage(facts)) {
    co_await queueMessage(std::move(*registration));
  } else {
    log().Errorf("{}", registration.error());
  }
}

// With a delay of 60 seconds, a delta of 30 and a draw of 12, the wait is 72 seconds.
std::chrono::seconds Agent::serverSetWait() const {
  return reconnectDelay_ + std::chrono::seconds(RandomBelow(reconnectDelta_));
}

std::chrono::seconds Agent::retryWait() const {
  // A delay of zero means that the server has set none.
  return reconnectDelay_.count() != 0 ? serverSetWait() : withJitter(config_->GetShortTimeoutInSec());
}

boost::asio::awaitable<Expected<bool>> Agent::openServer(const routerAnswer& found) {
  // The limit is read again on each pass, so a changed setting counts at once. The counter cannot
  // wrap, since it stops at a limit of 255 at most.
  for (std::uint8_t attempts = 0; attempts < config_->GetConnectionRetry(); ++attempts) {
    setState(kConnecting, "", "");
    auto opened = co_await serverConnect(found.location, found.cookie);
    if (opened) {
      setState(kConnectingOpen, "", "");
      co_return true;
    }
    setState(kConnecting, "", opened.error().Message());
    log().Errorf("{}", opened.error());
    // The wait follows the last failed try too, so a limit of 3 means three tries and three waits
    // before false is returned.
    const auto wait = retryWait();
    log().Infof("Reconnecting Server in {} seconds", wait.count());
    // The count is scaled by backoffSecond, so a shortened test second shrinks the wait: 37 at 1
    // ms each lasts 37 ms. Sleep yields false when the agent stops, and the last failure is then
    // returned.
    const bool waited = co_await ctx_->Sleep(wait.count() * timing_.backoffSecond);
    if (!waited) co_return opened.error();
  }
  co_return false;
}

// Chooses the wait in order of priority: too many requests, a delay set by the server, then the
// configured timeouts. Only the last of these touches the counter. With a retry limit of 3,
// failures in a row wait short, short, short, long, and then short again.
std::chrono::seconds Agent::discoveryWait(const Error& failure, std::uint8_t& attempts) {
  // Returns before the failure is published and without a random addition.
  if (failure.Code() == kCodeTooManyRequests) return config_->GetLongTimeoutInSec();
  setState(kDiscovering, "", failure.Message());
  if (reconnectDelay_.count() != 0) return serverSetWait();
  if (attempts < config_->GetConnectionRetry()) {
    ++attempts;
    return withJitter(config_->GetShortTimeoutInSec());
  }
  attempts = 0;
  return withJitter(config_->GetLongTimeoutInSec());
}

boost::asio::awaitable<Expected<void>> Agent::connect(const std::string& token) {
  // Discovery failures in a row waited for at the short timeout.
  std::uint8_t attempts = 0;
  for (;;) {
    auto found = co_await routerConnect(token);
    if (found) {
      log().Infof("Redirecting to Server: {}", found->location);
      auto opened = co_await openServer(*found);
      // An error here means that the agent stopped during a wait; used-up tries come back as false
      // instead.
      if (!opened) co_return opened.error();
      if (*opened) co_return Expected<void>();
      // The server's tries are used up: a failing discovery now waits long.
      attempts = config_->GetConnectionRetry();
      continue;
    }
    const Error failure = found.error();
    // routerRefusal has already put the origin of an absolute Location into the configuration, so
    // discovery is asked again without a wait.
    if (failure.Code() == kCodeMoved) continue;
    // Waiting would not help here: identifyDevice gives this code when the serial number or MAC
    // cannot be had.
    if (failure.Code() == kCodeInvalidConfiguration) {
      setState(kNotConnected, "", failure.Message());
      co_return failure;
    }
    const auto wait = discoveryWait(failure, attempts);
    const std::string announcement = fmt::format("Reconnecting in {} seconds", wait.count());
    log().Infof("{}", announcement);
    // Keeps the current state and changes only the message. The empty error text does not hide the
    // failure published by discoveryWait, which stays visible until approval is awaited or the
    // agent is connected.
    setState(state_, announcement, "");
    const bool waited = co_await ctx_->Sleep(wait.count() * timing_.backoffSecond);
    if (!waited) co_return failure;
  }
}

}  // namespace dravik::agent

/*
 * Builds an agent and prepares it for its first connection. Init starts the controller adapter,
 * reduces the management URL to its origin and stores it back in the configuration, then creates
 * the queues, the TLS settings and the User-Agent header that discovery and the session read
 * later. The adapter must start first, because its version goes into that header. A failed start
 * leaves config_ null and the queues unset, whereas a URL that does not parse is reported only
 * after all the rest is ready.
 */
#include "agent/agent.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "agent/constants.hpp"
#include "agent/log.hpp"
#include "agent/random.hpp"
#include "common/http/redact_url.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

// Scheme and host (with port) of the configured management URL. A URL that
// does not parse, or has no scheme or host, falls back to https and to the
// configured text as the host, so a bare host name works.
struct ManagementOrigin {
  std::string url;
  std::optional<Error> parseError;
};

ManagementOrigin managementOrigin(const std::string& configured) {
  std::string scheme;
  std::string host;
  std::optional<Error> parseError;
  if (auto parsed = boost::urls::parse_uri_reference(configured)) {
    scheme = std::string(parsed->scheme());
    host = std::string(parsed->encoded_host_and_port());
  } else {
    log().Errorf("Bad URL {}", http::RedactURL(configured));
    parseError = Errorf("parse \"{}\": {}", http::RedactURL(configured), parsed.error().message());
  }
  if (scheme.empty()) scheme = "https";
  if (host.empty()) host = configured;
  return {scheme + "://" + host, std::move(parseError)};
}

}  // namespace

// The parameter is moved into executor_, which is declared first and so initialized first; the
// later members must read executor_, not the parameter.
Agent::Agent(boost::asio::any_io_executor executor, std::string dataDir, std::string certsDir,
             std::shared_ptr<systemInterface> system, std::shared_ptr<serverInterface> server)
    : executor_(std::move(executor)),
      DataDir(std::move(dataDir)),
      CertsDir(std::move(certsDir)),
      tasks_(executor_),
      handlers_(executor_),
      unmngdMsgHndlr_(executor_),
      server_(std::move(server)),
      wsWriteLock_(executor_),
      system_(std::move(system)) {}

boost::asio::awaitable<Expected<void>> Agent::Init(configInterface& config, std::shared_ptr<ctlrInterface> ctlr) {
  if (!config.IsManagementEnabled()) {
    log().Infof("Halting agent since Remote Management is disabled");
    setState(kNotConnected, "Remote Management is disabled", "");
    co_return Expected<void>();
  }

  ctlr_ = std::move(ctlr);
  ctx_ = Context::Background(executor_);

  auto started = co_await ctlr_->Init(ctx_);
  if (!started) {
    log().Errorf("Unable to initialize the controller Error: {}", started.error());
    setState(kConnecting, "", "Init failed");
    co_return started.error();
  }

  auto origin = managementOrigin(config.GetManagementURL());
  config_ = &config;
  management_.eType = std::string(kAgentType);
  // askRouter appends its path straight to this text, so it must be a bare origin.
  config_->SetManagementURL(origin.url);

  writeChannel_ = std::make_shared<MessageQueue>(executor_, kQueueCapacity);
  readChannel_ = std::make_shared<MessageQueue>(executor_, kQueueCapacity);
  setTLSConfig();
  // Overwrites a delta given earlier through SetReconnectTiming, so that call has to follow Init.
  // The delay is left as it is.
  reconnectDelta_ = 1;
  eventStream_ = std::make_shared<EventQueue>(executor_, kQueueCapacity);

  const std::string controllerVersion = co_await ctlr_->Version();
  management_.userAgentHeader =
      fmt::format("qzDA/1.0 ({}/{}; DA/{})", ctlr_->Mode(), controllerVersion, system_->GetVersion());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  SeedRandom(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));

  if (origin.parseError) co_return *origin.parseError;
  co_return Expected<void>();
}

}  // namespace dravik::agent

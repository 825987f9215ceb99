#include <boost/url/parse.hpp>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "common/http/certs_dir.hpp"
#include "common/http/tls.hpp"
#include "config/default_management_url.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

std::string defaultManagementHost() {
  auto parsed = boost::urls::parse_uri(config::kDefaultManagementURL);
  return parsed ? std::string(parsed->host()) : std::string();
}

}  // namespace

void Agent::setTLSConfig() {
  // The cloud service is reached only with the certificates shipped for it,
  // so a compromised public authority cannot stand in for it; any other
  // server is one the operator set up, trusted the usual way.
  const std::string host = defaultManagementHost();
  const bool pinned = !host.empty() && config_->GetManagementURL().ends_with(host);
  auto certs = http::ReadCertsDir(CertsDir);
  for (const auto& problem : certs.problems) log().Errorf("{}", problem);
  auto built = http::TrustingTLSContext(certs.texts, !pinned);
  if (!built) {
    log().Errorf("{}", built.error());
    tlsConfig_.reset();
    return;
  }
  tlsConfig_ = std::move(*built);
}

}  // namespace dravik::agent

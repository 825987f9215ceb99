/*
 * Looks a path up in a fixed table of resources, awaits the member function found there, and wraps
 * its outcome in an HTTP-style response. invokeAgentAPI is the entry: it starts with status 400,
 * so an early exit returns a failure, and it sets 200 only once a handler has succeeded. The
 * resource methods at the end adapt other E2E methods to the single signature the table needs,
 * decoding the body before the call or encoding the result after it.
 */
#include "e2e/agent_api.hpp"

#include <array>
#include <span>

#include <boost/url/parse.hpp>

#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/host_command.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

// The resource that answers `path`, or why none does; `status` is set to the
// code that goes with a path no resource serves.
Expected<const agentAPIResource*> findAgentAPIResource(std::span<const agentAPIResource> resources,
                                                       const std::string& path, unsigned& status) {
  // Only the path part takes part in the match, so "/agent/sys/routes?x=1" finds
  // "/agent/sys/routes". A text that doesn't parse leaves `status` alone, and the caller's 400
  // stands.
  auto url = boost::urls::parse_uri_reference(path);
  if (!url) return Errorf("parse \"{}\": {}", path, url.error().message());
  const std::string resourcePath = url->path();
  for (const auto& resource : resources)
    if (resource.path == resourcePath) return &resource;
  log().Errorf("Resource {} is not supported", resourcePath);
  status = 404;
  return Error("BAD Request: API not supported");
}

// The error goes to the log only: the caller gets the status already set in `response`, without
// the error's text.
http::Response failed(http::Response response, const Error& error) {
  log().Errorf("Internal error {}", error);
  return response;
}

}  // namespace

// A JSON null gives an empty list, and ["a", null] gives {"a", ""}. A single item of another type
// rejects the whole list.
Expected<std::vector<std::string>> DecodeTextList(std::string_view body) {
  auto parsed = ParseControllerJSON(body);
  if (!parsed) return parsed.error();
  std::vector<std::string> list;
  if (parsed->is_null()) return list;
  if (!parsed->is_array()) return Error("the body is not a list of texts");
  for (const auto& item : parsed->get_array()) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return Error("the body is not a list of texts");
    list.emplace_back(item.get_string());
  }
  return list;
}

boost::asio::awaitable<http::Response> E2E::invokeAgentAPI(std::string path, std::string method, std::string body) {
  // Handlers are private members: the table lives where they may be named.
  static constexpr std::array agentAPIResources{
      agentAPIResource{"/agent/sys/routes", &E2E::handleRoutes},
      agentAPIResource{"/agent/e2e/restart", &E2E::restartResource},
      agentAPIResource{"/agent/sys/logLevel", &E2E::handleLogLevel},
      agentAPIResource{"/agent/sys/techdump", &E2E::techdumpResource, true},
      agentAPIResource{"/agent/sys/systemInfo", &E2E::handleSystemInfo},
      agentAPIResource{"/agent/sys/ntpSettings", &E2E::handleNTPSettings},
      agentAPIResource{"/agent/sys/sshSettings", &E2E::handleSSHSettings, true},
      agentAPIResource{"/agent/deviceImageSync", &E2E::deviceImageSyncResource},
      agentAPIResource{"/agent/e2e/resetConfig", &E2E::handleResetCtlrConfig, true},
      agentAPIResource{"/agent/sys/config/backup", &E2E::backupResource},
      agentAPIResource{"/agent/sys/processStatus", &E2E::handleProcessStatus},
      agentAPIResource{"/agent/getDeviceUpgradeStatus", &E2E::upgradeStatusResource},
      agentAPIResource{"/agent/sys/updateNetworkSettings", &E2E::handleUpdateNetworkSettings},
      agentAPIResource{"/agent/sys/operations", &E2E::sysOperationResource},
      agentAPIResource{"/agent/sys/config/restoreStatus", &E2E::sysOpStatusResource},
      agentAPIResource{"/agent/sys/packages/upgradeStatus", &E2E::sysOpStatusResource, true},
      agentAPIResource{"/agent/sys/config/restoreRequest", &E2E::restoreRequestResource},
      agentAPIResource{"/agent/sys/packages/upgradeRequest", &E2E::upgradeRequestResource, true},
  };
  http::Response response;
  response.status = 400;
  // The pointer found refers into the table, which is static and so stays valid while the handler
  // is awaited.
  const auto resource = findAgentAPIResource(agentAPIResources, path, response.status);
  if (!resource) co_return failed(std::move(response), resource.error());
  // Checked after the lookup, so a known resource refused on this deployment answers 400, while an
  // unknown path answers 404.
  if ((*resource)->externalOnly && system_->GetDeployment() == "onboard")
    co_return failed(std::move(response), Error(std::string(kExternalOnly)));
  // The handler is a pointer to a member and runs on this object, which must outlive the awaited
  // reply.
  auto reply = co_await (this->*((*resource)->handler))(std::move(method), std::move(body));
  if (!reply) co_return failed(std::move(response), reply.error());
  response.status = 200;
  response.body = std::move(*reply);
  co_return response;
}

// Only a body that fails to decode is returned as an error; what handleRestartCtlr gives back is
// encoded into the reply.
boost::asio::awaitable<Expected<std::string>> E2E::restartResource(std::string, std::string body) {
  auto list = DecodeTextList(body);
  if (!list) {
    log().Errorf("Improper message Body {} Error:{}", body, list.error());
    co_return list.error();
  }
  co_return EncodeAPIResponse(co_await handleRestartCtlr(std::move(*list)));
}

// getDeviceUpgradeStatus already returns what the table expects, so its text or error passes
// through unchanged.
boost::asio::awaitable<Expected<std::string>> E2E::upgradeStatusResource(std::string, std::string body) {
  auto macs = DecodeTextList(body);
  if (!macs) {
    log().Errorf("Improper message Body {}", macs.error());
    co_return macs.error();
  }
  co_return co_await getDeviceUpgradeStatus(std::move(*macs));
}

// The body is handed over undecoded. An error from the sync ends as a 400, and a result is encoded
// first.
boost::asio::awaitable<Expected<std::string>> E2E::deviceImageSyncResource(std::string, std::string body) {
  auto synced = co_await syncDeviceImages(std::move(body));
  if (!synced) co_return synced.error();
  co_return EncodeAPIResponse(*synced);
}

}  // namespace dravik::e2e

#include "e2e/agent_api.hpp"

#include <array>

#include <boost/url/parse.hpp>

#include "e2e/e2e.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

const logging::Logger& log() { return logging::GetLogger("e2e"); }

constexpr std::array<agentAPIResource, 0> agentAPIResources{};

// The resource that answers `path`, or why none does; `status` is set to the
// code that goes with a path no resource serves.
Expected<const agentAPIResource*> findAgentAPIResource(const std::string& path, unsigned& status) {
  auto url = boost::urls::parse_uri_reference(path);
  if (!url) return Errorf("parse \"{}\": {}", path, url.error().message());
  const std::string resourcePath = url->path();
  for (const auto& resource : agentAPIResources)
    if (resource.path == resourcePath) return &resource;
  log().Errorf("Resource {} is not supported", resourcePath);
  status = 404;
  return Error("BAD Request: API not supported");
}

http::Response failed(http::Response response, const Error& error) {
  log().Errorf("Internal error {}", error);
  return response;
}

}  // namespace

boost::asio::awaitable<http::Response> E2E::invokeAgentAPI(std::string path, std::string method, std::string body) {
  http::Response response;
  response.status = 400;
  const auto resource = findAgentAPIResource(path, response.status);
  if (!resource) co_return failed(std::move(response), resource.error());
  auto reply = co_await (this->*((*resource)->handler))(std::move(method), std::move(body));
  if (!reply) co_return failed(std::move(response), reply.error());
  response.status = 200;
  response.body = std::move(*reply);
  co_return response;
}

}  // namespace dravik::e2e

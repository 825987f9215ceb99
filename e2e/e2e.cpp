#include "e2e/e2e.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/parse.hpp>

#include "e2e/constants.hpp"
#include "e2e/controller_call.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

// A path segment that would climb out of the base URL's path once the
// controller or a proxy normalizes it: "." or "..", escaped or not.
bool dotSegment(std::string_view segment) {
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment.substr(i, 3) == "%2e" || segment.substr(i, 3) == "%2E") {
      decoded += '.';
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  return decoded == "." || decoded == "..";
}

Expected<void> checkDotSegments(std::string_view path) {
  for (const auto segment : splitPath(path.substr(0, path.find_first_of("?#"))))
    if (dotSegment(segment)) return Errorf("API path \"{}\" holds a \".\" or \"..\" segment", path);
  return {};
}

std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  return text;
}

}  // namespace

std::string E2E::Mode() const { return std::string(kMode); }

Expected<std::string> E2E::getNanoServiceURL(const std::string& name) const {
  if (system_->GetDeployment() == "onboard") return Errorf("{} service only applicable on external deployment", name);
  if (const auto configured = NanoServiceURL_.find(name); configured != NanoServiceURL_.end())
    return configured->second;
  for (const auto& [service, url] : nanoServiceDefaults)
    if (service == name) return std::string(url);
  return Errorf("{} service not a valid service", name);
}

Expected<E2E::apiRoute> E2E::routeAPI(std::string path) const {
  const auto pieces = splitPath(path);
  std::string url;
  std::string remainder;
  if (pieces.size() >= 3 && pieces[1] == "nano") {
    auto base = getNanoServiceURL(std::string(pieces[2]));
    if (!base) {
      log().Errorf("{}", base.error());
      return base.error();
    }
    // The remainder starts after "/nano/<service>/".
    const std::size_t skipped = pieces[1].size() + pieces[2].size() + 3;
    if (skipped <= path.size()) remainder = path.substr(skipped);
    url = *base + "/" + remainder;
  } else if (pieces.size() >= 3 && pieces[1] == "agent") {
    return apiRoute{{}, std::move(path)};
  } else {
    // Glued to the base URL, a path without its leading slash could name
    // another host ("@host/..." reads as user information).
    if (!path.starts_with('/')) {
      auto error = Errorf("API path \"{}\" does not begin with \"/\"", path);
      log().Errorf("{}", error);
      return error;
    }
    remainder = path;
    url = APIServiceURL_ + path;
  }
  if (remainder.starts_with("/agent/")) return apiRoute{{}, std::move(remainder)};
  if (auto checked = checkDotSegments(remainder); !checked) {
    log().Errorf("{}", checked.error());
    return checked.error();
  }
  return apiRoute{std::move(url), {}};
}

boost::asio::awaitable<Expected<http::Response>> E2E::invokeAPI(std::string path, std::string method,
                                                                std::string body) {
  auto route = routeAPI(std::move(path));
  if (!route) co_return route.error();
  if (!route->agentPath.empty())
    co_return co_await invokeAgentAPI(std::move(route->agentPath), std::move(method), std::move(body));
  co_return co_await invoke(std::move(route->url), upperCase(std::move(method)), std::move(body));
}

boost::asio::awaitable<Expected<unsigned>> E2E::invokeAPIInto(std::string path, std::string method, std::string body,
                                                              http::ResponseSink& sink) {
  auto route = routeAPI(std::move(path));
  if (!route) co_return route.error();
  if (route->agentPath.empty()) {
    auto fetched = co_await transfer(std::move(route->url), std::move(method), std::move(body), sink);
    if (!fetched) co_return fetched.error();
    co_return 200u;
  }
  auto response = co_await invokeAgentAPI(std::move(route->agentPath), std::move(method), std::move(body));
  if (response.status != 200) co_return response.status;
  if (auto head = sink.Head(response.status, response.headers); !head) co_return head.error();
  if (auto taken = sink.Body(response.body); !taken) co_return taken.error();
  co_return response.status;
}

boost::asio::awaitable<Expected<http::Response>> E2E::invoke(std::string url, std::string method, std::string body) {
  co_return co_await callController(client_, ctx_, std::move(url), std::move(method), std::move(body),
                                    controllerCallLimit_);
}

boost::asio::awaitable<Expected<void>> E2E::transfer(std::string url, std::string method, std::string body,
                                                     http::ResponseSink& sink) {
  co_return co_await callControllerInto(client_, ctx_, std::move(url), upperCase(std::move(method)), std::move(body),
                                        sink, controllerCallLimit_);
}

boost::asio::awaitable<std::string> E2E::Version() {
  log().Debugf("Fetching E2E Version");
  auto response = co_await invokeAPI("/api/v2/getCtrlStatusDump", "GET", "");
  if (!response) {
    log().Errorf("Error while fetching topology {}", response.error());
    co_return "";
  }
  boost::system::error_code ec;
  const auto dump = boost::json::parse(response->body, ec);
  if (ec) {
    log().Errorf("Error while fetching topology {}", ec.message());
    co_return "";
  }
  if (!dump.is_object()) {
    log().Errorf("Error while fetching topology {}", "the status dump is not a JSON object");
    co_return "";
  }
  // A member of another type than text is passed over, as if it were absent.
  for (const auto* key : {"vantrelVersion", "version"}) {
    const auto* member = dump.get_object().if_contains(key);
    if (member && member->is_string()) co_return std::string(member->get_string());
  }
  co_return "";
}

}  // namespace dravik::e2e

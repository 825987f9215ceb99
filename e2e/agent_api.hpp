// The agent's local resources under "/agent/", answered in the form of an
// HTTP exchange so that callers treat them like the controller's answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace dravik::e2e {

class E2E;

inline constexpr std::string_view kExternalOnly = "API only supported on external e2e deployment";

// A resource's handler gets the method as it came and the request body; it
// returns the reply body, or the error that turns the answer into a 400.
using agentAPIHandler = boost::asio::awaitable<Expected<std::string>> (E2E::*)(std::string method, std::string body);

struct agentAPIResource {
  std::string_view path;  // compared exactly, without any query part
  agentAPIHandler handler;
  // Refused here on the onboard deployment; other resources of the external
  // deployment refuse it in their handler.
  bool externalOnly = false;
};

// A request body holding a JSON list of texts; a null item reads as "".
Expected<std::vector<std::string>> DecodeTextList(std::string_view body);

}  // namespace dravik::e2e

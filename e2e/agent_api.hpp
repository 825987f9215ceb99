// The agent's local resources under "/agent/", answered in the form of an
// HTTP exchange so that callers treat them like the controller's answers.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace dravik::e2e {

class E2E;

// A resource's handler gets the method as it came and the request body; it
// returns the reply body, or the error that turns the answer into a 400.
using agentAPIHandler = boost::asio::awaitable<Expected<std::string>> (E2E::*)(std::string method,
                                                                               std::string body);

struct agentAPIResource {
  std::string_view path;  // compared exactly, without any query part
  agentAPIHandler handler;
};

}  // namespace dravik::e2e

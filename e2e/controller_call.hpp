// One request to a controller service, as every caller of the adapter makes
// it: logged, bound to the adapter's context, and accepted only with 200.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/client.hpp"

namespace dravik::e2e {

// Generous for any answer of the controller's API, yet a hung controller
// cannot hold the agent's requests, and the server's, for good.
inline constexpr std::chrono::milliseconds kControllerCallLimit{120'000};

// No error means status 200 and the body in the response; any other status
// is the error "Bad Status: N". Failures are logged here.
boost::asio::awaitable<Expected<http::Response>> callController(const http::Client& client, Context::Ptr ctx,
                                                                std::string url, std::string method, std::string body,
                                                                std::chrono::milliseconds limit = kControllerCallLimit);

// The same for an answer read as it arrives, never held whole: the body of a
// 200 answer goes to `sink` piece by piece (its Head is called first). No
// error means status 200 and the whole body taken or the sink had enough.
// The body is held to callController's cap all the same.
boost::asio::awaitable<Expected<void>> callControllerInto(const http::Client& client, Context::Ptr ctx, std::string url,
                                                          std::string method, std::string body,
                                                          http::ResponseSink& sink,
                                                          std::chrono::milliseconds limit = kControllerCallLimit);

}  // namespace dravik::e2e

// The controller's library of upgrade images, kept in step with the
// management server's, and the upgrade state of the nodes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/client.hpp"

namespace dravik::e2e {

// The reply of the agent's local resources.
struct apiResponseStruct {
  bool success = false;
  boost::json::value message;  // text, object or null
};

// The management server's image files carry this prefix before the name the
// controller knows them by.
inline constexpr std::string_view kImageFilePrefix = "zarvix60ghz-";

// How often seeding of newly added images is tried again, and for how long.
struct imageSeedTiming {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(5);
  std::chrono::steady_clock::duration limit = std::chrono::minutes(15);
};

// Seeds images on the controller from a task of its own. It holds copies of
// what it needs, so it may outlive the adapter that started it; it ends with
// the context.
struct imageSeeder {
  http::Client client;
  std::string apiServiceURL;
  Context::Ptr ctx;
  std::string deployment;
  std::chrono::steady_clock::duration tick;

  boost::asio::awaitable<Expected<void>> seedUploadedImage(std::vector<std::string> names,
                                                           std::chrono::steady_clock::duration limit) const;

 private:
  boost::asio::awaitable<Expected<http::Response>> call(std::string path, std::string method, std::string body) const;
  // One pass over `names`; returns those still to seed, in order.
  boost::asio::awaitable<std::vector<std::string>> seedAttempt(std::vector<std::string> names) const;
};

// The controller's image list in "/api/v2/listUpgradeImages" form: the names,
// in order.
Expected<std::vector<std::string>> DecodeImageNames(std::string_view text);

}  // namespace dravik::e2e

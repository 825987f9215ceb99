// A request URL taken apart into what the connection and the request line need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dravik::http {

struct Target {
  bool secure = false;  // https
  std::string host;     // name or address to connect to, IPv6 without brackets
  bool hostIsAddress = false;
  std::uint16_t port = 0;
  std::string hostHeader;     // host and port as the URL writes them ("[::1]:8080")
  std::string requestTarget;  // path and query, "/" for an empty path; the fragment stays local
};

// Accepts absolute http and https URLs (scheme in any letter case). User
// information in the URL is not sent anywhere.
Expected<Target> ParseURL(std::string_view url);

}  // namespace dravik::http

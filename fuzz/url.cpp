// Request URLs from the configuration and from the management server. What
// ParseURL hands to the connection and the request line must be safe to write
// there: nothing that ends a header line or the request line, no fragment, no
// user information, and a port that can be dialled.
#include <algorithm>

#include "common/http/url.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::Require;
  const auto target = dravik::http::ParseURL(dravik::fuzz::AsText(data, size));
  if (!target) return 0;
  const auto controlFree = [](std::string_view text) {
    return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
  };
  Require(!target->host.empty(), "a parsed URL names a host");
  Require(target->port != 0, "a parsed URL has a port to dial");
  Require(target->port == (target->secure ? 443 : 80) || target->hostHeader.find(':') != std::string::npos,
          "a port other than the scheme's is in the host header");
  Require(controlFree(target->hostHeader) && controlFree(target->requestTarget) && controlFree(target->host),
          "no white space or control byte reaches the request");
  Require(target->hostHeader.find('@') == std::string::npos, "user information stays out of the host header");
  Require(target->requestTarget.starts_with('/'), "a request target starts with a slash");
  Require(target->requestTarget.find('#') == std::string::npos, "the fragment stays local");
  return 0;
}

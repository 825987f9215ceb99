/*
 * Splits a server address into host and port, checking the form strictly but not resolving the
 * name. Problems are returned as errors that quote the whole address as it was given.
 */
#include "server_address.hpp"

#include <charconv>

namespace dravik::dropcheck {
namespace {

constexpr unsigned int kMaxPort = 65535;

Error addressError(const std::string& address, const std::string& problem) {
  return Error{"address " + address + ": " + problem};
}

}  // namespace

Expected<ServerAddress> parseServerAddress(const std::string& address) {
  // The last colon separates the port, since an IPv6 host has colons of its own. In "[::1]:22" it
  // is at index 5, right after the bracket at 4, and the host is "::1".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return addressError(address, "missing port in address");
  }

  std::string host;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string::npos) {
      return addressError(address, "missing ']' in address");
    }
    if (close + 1 != colon) {
      // "[::1]" ends at its bracket, so the port is missing; in "[::1]x:22" something else follows
      // the bracket.
      return addressError(address,
                          close + 1 == address.size() ? "missing port in address" : "unexpected ']' in address");
    }
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    // Rejects an IPv6 address without brackets, such as "::1:22", where host and port cannot be
    // told apart.
    if (host.find(':') != std::string::npos) {
      return addressError(address, "too many colons in address");
    }
  }
  if (host.empty()) {
    return addressError(address, "missing host in address");
  }

  const std::string portText = address.substr(colon + 1);
  if (portText.empty()) {
    return addressError(address, "missing port in address");
  }
  unsigned int port = 0;
  const char* end = portText.data() + portText.size();
  const auto [stop, failure] = std::from_chars(portText.data(), end, port);
  // Comparing stop with end rejects trailing text such as "22x". A number too large for the type
  // sets failure, while 70000 parses and is caught by the range check.
  if (failure != std::errc{} || stop != end || port == 0 || port > kMaxPort) {
    return addressError(address, "invalid port \"" + portText + "\"");
  }
  return ServerAddress{std::move(host), port};
}

}  // namespace dravik::dropcheck

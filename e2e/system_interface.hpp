// The host services as the controller adapter sees them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace dravik::e2e {

struct IPv4Addr {
  std::string address;
  std::string gateway;
  std::uint8_t suffix = 0;
};

struct IPv6Addr {
  std::string address;
  std::string gateway;
  std::uint8_t suffix = 0;
  std::string dynamic;
};

class systemInterface {
 public:
  virtual ~systemInterface() = default;
  // Runs `command` (program, then arguments, each passed byte for byte, no
  // shell) and returns its standard output.
  virtual boost::asio::awaitable<Expected<std::string>> ExecCommand(std::vector<std::string> command,
                                                                    std::chrono::seconds timeout) = 0;
  virtual std::string GetDeployment() const = 0;
  virtual Expected<IPv4Addr> GetIPv4Addr(const std::string& iface) const = 0;
  virtual Expected<IPv6Addr> GetIPv6Addr(const std::string& iface) const = 0;
};

}  // namespace dravik::e2e

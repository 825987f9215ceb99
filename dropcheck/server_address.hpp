#pragma once

#include <string>

#include "error.hpp"

namespace dravik::dropcheck {

struct ServerAddress {
  std::string host;
  unsigned int port = 0;
};

// Splits "host:port" or "[ipv6]:port". There is no default port: an address
// without one is an error.
Expected<ServerAddress> parseServerAddress(const std::string& address);

}  // namespace dravik::dropcheck

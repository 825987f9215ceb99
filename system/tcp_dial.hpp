// The TCP connection under an SSH session, made by the agent itself so that
// the socket is at hand to be shut down from another thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace dravik::system {

struct tcpAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
  std::string text;  // "192.0.2.1:22", "[2001:db8::1]:22"
};

// A numeric IPv4 or IPv6 address; names are refused, so nothing waits for DNS.
Expected<tcpAddress> numericAddress(const std::string& host, std::uint16_t port);

// Connects the fresh socket `fd` within `limit`, leaving it in blocking mode.
// Blocks: call it off the I/O thread.
Expected<void> connectWithin(int fd, const tcpAddress& to, std::chrono::seconds limit);

}  // namespace dravik::system

/*
 * Turns a numeric host and a port into a socket address, then connects a caller's socket to it
 * within a time limit. The connect runs non-blocking and is waited for with poll, because a
 * blocking connect would follow the kernel's own timeout instead of the caller's. Nothing here
 * closes the socket; it stays the caller's on success and failure alike.
 */
#include "system/tcp_dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "common/errno_text.hpp"

namespace dravik::system {

using Clock = std::chrono::steady_clock;

Expected<tcpAddress> numericAddress(const std::string& host, std::uint16_t port) {
  if (host.empty()) return Error("no address for the docker host");
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0)
    return Errorf("address \"{}\": {}", host, ::gai_strerror(error));
  tcpAddress result;
  std::memcpy(&result.address, found->ai_addr, found->ai_addrlen);
  result.length = found->ai_addrlen;
  result.family = found->ai_family;
  ::freeaddrinfo(found);
  result.text = (result.family == AF_INET6 ? "[" + host + "]" : host) + ":" + service;
  return result;
}

Expected<void> connectWithin(int fd, const tcpAddress& to, std::chrono::seconds limit) {
  const auto failed = [&](int error) { return Errorf("connect to {}: {}", to.text, ErrnoText(error)); };
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failed(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) {
    if (errno != EINPROGRESS) return failed(errno);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // Rounded up: 0.4 ms left polls for 1 ms, where truncation would give 0 and report a timeout
      // early. It is worked out again in each round, so an EINTR does not extend the limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Errorf("connect to {}: no answer within {} s", to.text, limit.count());
      pollfd writable{fd, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return failed(errno);
      if (ready > 0) break;
    }
    // POLLOUT also follows a refused connect, so writability alone proves nothing; SO_ERROR holds
    // the outcome.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return failed(errno);
    if (error != 0) return failed(error);
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return failed(errno);
  return {};
}

}  // namespace dravik::system

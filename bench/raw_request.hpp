// Requests to the controller simulator made the cheapest way: each on a
// connection of its own, as the agent's HTTP client makes them, with the
// answer's body read whole and not looked at. Blocking, on the calling
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "common/error.hpp"

namespace dravik::bench {

class RawRequester {
 public:
  explicit RawRequester(std::uint16_t port) : port_(port) {}

  // A GET carrying `body` (none when empty); the size of the answer's body,
  // or an error for anything but a 200.
  Expected<std::size_t> Get(std::string_view target, const std::string& body);

 private:
  boost::asio::io_context io_;
  std::uint16_t port_;
};

}  // namespace dravik::bench

// A loopback port that refuses connections for as long as the object lives.
//
// Closing a listener to free its port leaves the port to whoever binds next,
// and tests running alongside bind loopback ports all the time: a "refused"
// request could then reach some other test's server and hang or succeed.
// This socket keeps the port bound without listening, and without
// SO_REUSEADDR, so no listener can take the port over while it is held.
#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace dravik::http::testing {

class RefusedPort {
 public:
  explicit RefusedPort(boost::asio::io_context& io) : socket_(io) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }

  std::uint16_t Port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace dravik::http::testing

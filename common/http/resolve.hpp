// Host lookup for the HTTP and WebSocket clients.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "common/http/url.hpp"

namespace dravik::http {

struct Resolved {
  // operation_aborted when the caller was cancelled while waiting.
  boost::system::error_code error;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// The endpoints of `target`; an address is taken as it is. The lookup runs
// on the resolver's own thread and cannot be interrupted: a cancelled caller
// stops waiting for it and leaves it to finish alone.
boost::asio::awaitable<Resolved> Resolve(const Target& target);

}  // namespace dravik::http

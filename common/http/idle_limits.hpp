// How many connections a client keeps open between requests, and for how
// long: the controller's API service answers every call of the agent, and a
// connection kept open saves each call its connect and close.
#pragma once

#include <chrono>
#include <cstddef>

namespace dravik::http {

struct IdleLimits {
  // Per origin. Calls to one peer seldom overlap: two cover the usual case
  // of a call starting while another one is answered.
  std::size_t perOrigin = 2;
  // Servers close connections left idle for long; one that has sat this long
  // is closed rather than risked.
  std::chrono::milliseconds timeout = std::chrono::seconds(90);
};

}  // namespace dravik::http

// TLS settings for https requests.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"

namespace dravik::http {

// A client context that trusts the system's default roots, built on first
// use and shared by every client that is given no context of its own.
Expected<std::shared_ptr<boost::asio::ssl::context>> SystemTLSContext();

}  // namespace dravik::http

// TLS settings for https requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"

namespace dravik::http {

// A client context that trusts the system's default roots, built on first
// use and shared by every client that is given no context of its own.
Expected<std::shared_ptr<boost::asio::ssl::context>> SystemTLSContext();

// A client context that trusts every PEM certificate found in `pemTexts`
// (other PEM blocks and text around them are passed over), and the system's
// default roots as well when `withSystemRoots`.
Expected<std::shared_ptr<boost::asio::ssl::context>> TrustingTLSContext(const std::vector<std::string>& pemTexts,
                                                                        bool withSystemRoots);

}  // namespace dravik::http

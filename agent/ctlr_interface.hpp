// The controller adapter as the agent sees it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace dravik::agent {

class ctlrInterface {
 public:
  virtual ~ctlrInterface() = default;
  // Starts the adapter; every request it makes later is bound to `ctx`.
  virtual Expected<void> Init(Context::Ptr ctx) = 0;
  virtual std::string Mode() const = 0;
  // The controller's software version; empty when it cannot be fetched.
  virtual boost::asio::awaitable<std::string> Version() = 0;
};

}  // namespace dravik::agent

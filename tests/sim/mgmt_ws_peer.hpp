// A WebSocket client standing in for the agent in the simulator's tests:
// Beast over plain TCP or TLS, every step bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"
#include "sim/mgmt_session.hpp"

namespace dravik::sim::testing {

using namespace std::chrono_literals;

class WsPeer {
 public:
  // With `tls`, connects over TLS trusting what the context trusts.
  explicit WsPeer(std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~WsPeer();

  // Opens 127.0.0.1:`port` with `target`, a User-Agent and per-message
  // compression offered. A refused handshake fails; its answer is kept.
  Expected<void> Connect(std::uint16_t port, const std::string& target);
  unsigned HandshakeStatus() const;
  const std::string& HandshakeBody() const;
  const std::string& Extensions() const;  // the answer's Sec-WebSocket-Extensions

  Expected<void> Write(const std::string& text);
  Expected<void> Ping(const std::string& payload);
  Expected<void> Close(std::uint16_t code, const std::string& reason);
  // The next message; an error once the connection has ended.
  Expected<std::string> Read(std::chrono::milliseconds limit = 3s);
  // Pong payloads seen while reading.
  std::vector<std::string> Pongs() const;
  // The server's close frame, once read.
  std::optional<CloseFrame> ClosedWith() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravik::sim::testing

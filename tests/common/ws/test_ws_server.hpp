// A WebSocket server on loopback for tests of the client: it records the
// upgrade requests, messages, pings and close frames it receives, and sends
// what a test tells it to on its latest connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/http/client.hpp"
#include "common/ws/connection.hpp"

namespace dravik::ws::testing {

struct Upgrade {
  std::string target;
  http::Fields headers;  // in the order received
};

class TestServer {
 public:
  // Listens on 127.0.0.1 on a free port; wss when `tls` is given.
  explicit TestServer(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "ws://127.0.0.1:PORT" (or wss) followed by `pathAndQuery`.
  std::string URL(std::string_view pathAndQuery = "/") const;

  // Answers every upgrade request with these raw bytes, then closes.
  void Refuse(std::string rawAnswer);
  // A server that does not read leaves pings unanswered and close frames
  // unseen. Applies to connections accepted later.
  void SetReading(bool reading);
  void SetEcho(bool echo);  // each message read is sent back

  // On the latest connection; a close frame without payload for code 0.
  void Send(std::string text);
  void Close(std::uint16_t code, std::string reason);
  // Drops the latest connection without a close frame.
  void Drop();

  const std::vector<Upgrade>& Upgrades() const;
  const std::vector<std::string>& Messages() const;
  const std::vector<std::string>& Pings() const;
  // The close frame the latest connection received, once its read ended.
  std::optional<CloseFrame> ReceivedClose() const;
  // The latest connection's read ended (close frame or broken connection).
  bool Ended() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dravik::ws::testing

// The hops an RPC call and an event cannot avoid, timed without the agent:
// an HTTP GET to the controller simulator, a WebSocket echo with the
// session's compression settings, and the simulator's event stream read raw.
// Plain blocking Beast on the calling thread, the cheapest way to make each
// hop, so the agent is compared with the best these hops can do here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/error.hpp"

namespace dravik::bench {

// Round-trip times in microseconds, one per call, after `warmUp` calls.
Expected<std::vector<double>> HttpGetKeptAlive(std::uint16_t port, std::string_view target, std::size_t calls,
                                               std::size_t warmUp);
// The same with a connection of its own per call, as the agent's HTTP
// client makes them.
Expected<std::vector<double>> HttpGetFreshConnections(std::uint16_t port, std::string_view target, std::size_t calls,
                                                      std::size_t warmUp);

// A WebSocket echo server on 127.0.0.1 serving from a thread of its own,
// with permessage-deflate enabled as the management server has it.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  Expected<void> Start();
  std::uint16_t Port() const { return port_; }

 private:
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Round trips of `message` as a text message, the client offering the
// agent's compression settings.
Expected<std::vector<double>> WsEcho(std::uint16_t port, const std::string& message, std::size_t calls,
                                     std::size_t warmUp);

// Reads an event stream of the controller simulator over HTTP/1.0 on a
// thread of its own and hands each "data: " line's text (prefix and line end
// removed) to `onData`, until Stop().
class RawStreamReader {
 public:
  using DataHandler = std::function<void(std::string_view data)>;

  // Out of line: Connection is complete only in the .cpp.
  RawStreamReader();
  ~RawStreamReader();
  RawStreamReader(const RawStreamReader&) = delete;
  RawStreamReader& operator=(const RawStreamReader&) = delete;

  // Returns once the answer's head has been read: events pushed from then on
  // reach the reader.
  Expected<void> Start(std::uint16_t port, std::string path, DataHandler onData);
  void Stop();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::thread thread_;
};

}  // namespace dravik::bench

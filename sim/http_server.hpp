// The simulator's HTTP/1.1 server on the loopback addresses. Every connection
// runs as a task of the server's context; Close() ends them all.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "sim/sim_state.hpp"

namespace dravik::sim {

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Binds 127.0.0.1 and ::1 on `port`; port 0 picks one free port for both.
  // Without IPv6 on the host, serves 127.0.0.1 alone.
  static Expected<std::shared_ptr<HttpServer>> Listen(Context::Ptr ctx, std::uint16_t port,
                                                      std::shared_ptr<SimState> state);

  std::uint16_t Port() const { return port_; }
  // Starts accepting; on the context's thread.
  void Accept();
  // Stops accepting and closes every connection; on the context's thread.
  void Close();

  HttpServer(Context::Ptr ctx, std::shared_ptr<SimState> state) : ctx_(std::move(ctx)), state_(std::move(state)) {}

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor);
  boost::asio::awaitable<void> serve(tcp::socket socket);
  boost::asio::awaitable<void> streamEvents(tcp::socket& socket, Stream stream, unsigned version);
  boost::asio::awaitable<void> writeHuge(tcp::socket& socket, std::uint64_t bytes, unsigned version);
  boost::asio::awaitable<void> holdUntilClosed(tcp::socket& socket);

  Context::Ptr ctx_;
  std::shared_ptr<SimState> state_;
  std::list<tcp::acceptor> acceptors_;
  std::list<tcp::socket*> sockets_;
  std::uint16_t port_ = 0;
};

}  // namespace dravik::sim

// What both simulator servers do with their connections: accept each on a
// task of its own, and keep the open ones' sockets in a list, so that closing
// the server can end them all.
#pragma once

#include <chrono>
#include <exception>
#include <list>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/context.hpp"
#include "common/no_throw.hpp"

namespace dravik::sim {

// Lists a connection's socket for as long as its task holds the entry,
// however that task ends.
class SocketEntry {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  SocketEntry(std::list<Socket*>& list, Socket* socket) : list_(list), entry_(list.insert(list.end(), socket)) {}
  ~SocketEntry() { list_.erase(entry_); }
  SocketEntry(const SocketEntry&) = delete;
  SocketEntry& operator=(const SocketEntry&) = delete;

 private:
  std::list<Socket*>& list_;
  std::list<Socket*>::iterator entry_;
};

// Accepts connections until `acceptor` is closed or `ctx` ends, and spawns
// serve(socket) on `ctx` for each.
template <class Serve>
boost::asio::awaitable<void> AcceptConnections(Context::Ptr ctx, boost::asio::ip::tcp::acceptor& acceptor,
                                               Serve serve) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    if (!acceptor.is_open() || ctx->Done()) co_return;
    if (error) {
      // Out of descriptors or the like: give the connections time to end.
      const bool running = co_await ctx->Sleep(std::chrono::milliseconds(50));
      if (!running) co_return;
      continue;
    }
    // Like a real server, answer without waiting to fill segments.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    ctx->Spawn(serve(std::move(socket)), [](std::exception_ptr) {});
  }
}

}  // namespace dravik::sim

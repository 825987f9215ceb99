// The management-server simulator's listener on 127.0.0.1: discovery
// answers over HTTP/1.1 and WebSocket upgrades, on plain TCP and, with a
// certificate, on TLS at the same port. Every connection is a task of the
// server's context; Close() ends them all.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/byte_stream.hpp"
#include "sim/mgmt_state.hpp"

namespace boost::asio::ssl {
class context;
}

namespace dravik::sim {

class MgmtServer : public std::enable_shared_from_this<MgmtServer> {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free one). With `tlsCert` and
  // `tlsKey` (PEM texts) TLS clients are served too.
  static Expected<std::shared_ptr<MgmtServer>> Listen(Context::Ptr ctx, std::uint16_t port, const std::string& tlsCert,
                                                      const std::string& tlsKey, std::shared_ptr<MgmtState> state);

  std::uint16_t Port() const { return port_; }
  // Starts accepting; on the context's thread.
  void Accept();
  // Stops accepting and closes every connection; on the context's thread.
  void Close();

  MgmtServer(Context::Ptr ctx, std::shared_ptr<MgmtState> state);

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(tcp::socket socket);
  boost::asio::awaitable<void> serveRequests(http::ByteStream& stream, boost::beast::flat_buffer& buffer, bool tls);
  boost::asio::awaitable<bool> answerDiscovery(http::ByteStream& stream, const RecordedRequest& request,
                                               unsigned version, bool keepAlive, bool tls);

  Context::Ptr ctx_;
  std::shared_ptr<MgmtState> state_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  std::list<tcp::socket*> sockets_;
  std::uint16_t port_ = 0;
};

}  // namespace dravik::sim

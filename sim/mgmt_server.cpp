/*
 * Serves HTTP, HTTPS and WebSocket upgrades to loopback clients on one port. Listen() binds the
 * port and loads the TLS texts, Accept() starts the accept loop, and each connection then runs
 * serve(), which settles between plain and TLS before serveRequests() answers its requests one
 * after another. Scripted answers and refusals come from the shared MgmtState, which also keeps
 * the records. sockets_ is how Close() reaches the connections; it has no lock, so whatever
 * touches it must run on the context's thread.
 */
#include "sim/mgmt_server.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "common/no_throw.hpp"
#include "sim/connections.hpp"
#include "sim/mgmt_ws.hpp"

namespace dravik::sim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint64_t kMaxRequestBody = 1u << 20;
// Files put to the server's store: tech dumps and backups of a test size.
constexpr std::uint64_t kMaxStoredFile = 64u << 20;
constexpr std::string_view kServerName = "mgmtsim";

Expected<std::shared_ptr<asio::ssl::context>> tlsContext(const std::string& cert, const std::string& key) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  error_code error;
  // The certificate goes in before the key, so that OpenSSL can reject a key that does not belong
  // to it here and not at the first handshake.
  context->use_certificate_chain(asio::buffer(cert), error);
  if (error) return Errorf("TLS certificate: {}", error.message());
  context->use_private_key(asio::buffer(key), asio::ssl::context::pem, error);
  if (error) return Errorf("TLS key: {}", error.message());
  return context;
}

RecordedRequest recordOf(const http::request<http::string_body>& request) {
  RecordedRequest record;
  record.method = std::string(request.method_string());
  record.target = std::string(request.target());
  // A repeated header yields one entry per occurrence. The strings are copies, so the record can
  // outlive the request.
  for (const auto& field : request)
    record.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  record.arrived = std::chrono::steady_clock::now();
  return record;
}

// "/ws?id=1" gives "/ws"; without a '?' find() returns npos and substr() keeps the whole target.
// The result points into the caller's text.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// Works on the TCP socket below any TLS, so no TLS closing alert is sent. Errors are ignored
// because the peer may have gone already.
void closeConnection(ByteStream& stream) {
  error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.next_layer().close(ignored);
}

}  // namespace

MgmtServer::MgmtServer(Context::Ptr ctx, std::shared_ptr<MgmtState> state)
    : ctx_(std::move(ctx)), state_(std::move(state)), acceptor_(ctx_->Executor()) {}

Expected<std::shared_ptr<MgmtServer>> MgmtServer::Listen(Context::Ptr ctx, std::uint16_t port,
                                                         const std::string& tlsCert, const std::string& tlsKey,
                                                         std::shared_ptr<MgmtState> state) {
  auto server = std::make_shared<MgmtServer>(std::move(ctx), std::move(state));
  // One text alone is enough to get here, so half a pair is parsed and not silently ignored.
  if (!tlsCert.empty() || !tlsKey.empty()) {
    auto tls = tlsContext(tlsCert, tlsKey);
    if (!tls) return tls.error();
    server->tls_ = std::move(*tls);
  }
  const tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), port};
  error_code error;
  auto& acceptor = server->acceptor_;
  acceptor.open(endpoint.protocol(), error);
  // Address reuse must be set before bind() to have an effect on it. Each step runs only if the
  // one before succeeded, so `error` keeps the first failure.
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Errorf("listen on 127.0.0.1:{}: {}", port, error.message());
  // Asked of the socket and not taken from `port`, since with port 0 the system picks the number
  // during bind().
  server->port_ = acceptor.local_endpoint().port();
  return server;
}

void MgmtServer::Accept() {
  ctx_->Spawn(acceptLoop(), [](std::exception_ptr) {});
}

void MgmtServer::Close() {
  error_code ignored;
  acceptor_.close(ignored);
  // Closing makes pending reads and writes complete with an error, which ends their coroutines.
  // Those completions run later, not inside close(), so the list does not change under this loop.
  for (tcp::socket* socket : sockets_) socket->close(ignored);
}

asio::awaitable<void> MgmtServer::acceptLoop() {
  // Held in the coroutine's frame: the lambda below captures only a raw `this`, so this pointer
  // keeps the server alive while the loop is suspended.
  auto self = shared_from_this();
  co_await AcceptConnections(ctx_, acceptor_, [this](tcp::socket socket) { return serve(std::move(socket)); });
}

asio::awaitable<void> MgmtServer::serve(tcp::socket socket) {
  auto self = shared_from_this();
  if (ctx_->Done()) co_return;
  std::optional<SocketEntry> entry;
  // Registered before the first wait, so that Close() can also end a connection that never sends a
  // byte.
  entry.emplace(sockets_, &socket);
  beast::flat_buffer buffer;
  bool isTls = false;
  if (tls_) {
    // Detection reads into `buffer` but consumes nothing; the same bytes are needed again by the
    // handshake or the HTTP parser.
    auto [detectError, detected] = co_await beast::async_detect_ssl(socket, buffer, kNoThrow);
    if (detectError) co_return;
    isTls = detected;
  }
  ByteStream stream = isTls ? ByteStream(std::move(socket), tls_) : ByteStream(std::move(socket));
  // The socket has moved into the stream, so the old entry points to an empty shell. No co_await
  // stands between the move and the new entry, so Close() cannot run in between and miss the
  // connection.
  entry.reset();
  entry.emplace(sockets_, &stream.next_layer());
  if (!isTls) {
    co_await serveRequests(stream, buffer, false);
    co_return;
  }
  auto [handshakeError, used] =
      co_await stream.Tls()->async_handshake(asio::ssl::stream_base::server, buffer.data(), kNoThrow);
  if (handshakeError) co_return;
  // The handshake was given these bytes from the buffer; left in place, they would be parsed as
  // the start of an HTTP request.
  buffer.consume(used);
  co_await serveRequests(stream, buffer, true);
}

asio::awaitable<void> MgmtServer::serveRequests(ByteStream& stream, beast::flat_buffer& buffer, bool tls) {
  for (;;) {
    // A parser reads one message only, so each request gets a new one. `buffer` lives across
    // rounds, because it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    auto [headError, headBytes] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    // Also the ordinary way out: a client that leaves between requests shows up as a read error.
    if (headError) {
      closeConnection(stream);
      co_return;
    }
    const bool storing =
        parser.get().method() == http::verb::put && pathOf(parser.get().target()).starts_with(kFileStorePath);
    parser.body_limit(storing ? kMaxStoredFile : kMaxRequestBody);
    auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (readError) {
      closeConnection(stream);
      co_return;
    }
    auto request = parser.release();
    RecordedRequest record = recordOf(request);
    // A view into `request`, so it must not be used once the request is moved into
    // ServeWebSocket().
    const std::string_view path = pathOf(request.target());
    if (storing) {
      // The store keeps nothing: the transcript shows what arrived.
      state_->Observer().FileStored(path, request.body().size());
      http::response<http::empty_body> stored{http::status::ok, request.version()};
      stored.set(http::field::server, kServerName);
      stored.keep_alive(request.keep_alive());
      // Sets Content-Length to 0, which tells a client on a kept connection where the answer ends.
      stored.prepare_payload();
      auto [writeError, written] = co_await http::async_write(stream, stored, kNoThrow);
      if (writeError || !request.keep_alive()) {
        closeConnection(stream);
        co_return;
      }
      continue;
    }
    // An upgrade request for another path falls through to the branches below. TakeHandshake()
    // gets a copy of the record, as an accepted upgrade still needs it for its session.
    if (beast::websocket::is_upgrade(request) && path.starts_with(kWebSocketPath)) {
      if (auto refusal = state_->TakeHandshake(record)) {
        if (refusal->raw) {
          // Written as scripted, with no status line or headers added, so the client may see
          // something that is not HTTP.
          co_await asio::async_write(stream, asio::buffer(refusal->body), kNoThrow);
          closeConnection(stream);
          co_return;
        }
        http::response<http::string_body> response{static_cast<http::status>(refusal->status), request.version()};
        response.set(http::field::server, kServerName);
        response.body() = std::move(refusal->body);
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(stream, response, kNoThrow);
        closeConnection(stream);
        co_return;
      }
      // Awaited to its end because `stream` belongs to serve()'s frame. The connection is never
      // used for HTTP again afterwards.
      co_await ServeWebSocket(stream, std::move(request), std::move(record), state_);
      co_return;
    }
    if (path == kDiscoveryPath) {
      const bool keepOpen = co_await answerDiscovery(stream, record, request.version(), request.keep_alive(), tls);
      if (!keepOpen) co_return;
      continue;
    }
    http::response<http::string_body> notFound{http::status::not_found, request.version()};
    notFound.set(http::field::server, kServerName);
    notFound.keep_alive(request.keep_alive());
    notFound.prepare_payload();
    auto [writeError, written] = co_await http::async_write(stream, notFound, kNoThrow);
    if (writeError || !request.keep_alive()) {
      closeConnection(stream);
      co_return;
    }
  }
}

// False when the connection is done with.
asio::awaitable<bool> MgmtServer::answerDiscovery(ByteStream& stream, const RecordedRequest& request, unsigned version,
                                                  bool keepAlive, bool tls) {
  auto answer = state_->TakeDiscovery(request);
  if (!answer) {
    answer =
        DiscoveryAnswer::Redirect(fmt::format("SRV={}", state_->ServerId()),
                                  fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", port_, kWebSocketPath));
  }
  // Reported before anything is written; 0 stands for the kinds that send no HTTP status of their
  // own.
  state_->Observer().Discovered(request, answer->kind == DiscoveryAnswer::Kind::reply ? answer->status : 0);
  switch (answer->kind) {
    case DiscoveryAnswer::Kind::raw: {
      co_await asio::async_write(stream, asio::buffer(answer->body), kNoThrow);
      closeConnection(stream);
      co_return false;
    }
    case DiscoveryAnswer::Kind::hang: {
      std::array<char, 256> sink;
      // Input is read and thrown away only to notice the end: the client leaving or Close() makes
      // the read fail. Without a pending read the coroutine would not learn of either.
      for (;;) {
        auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
        if (error) break;
      }
      closeConnection(stream);
      co_return false;
    }
    case DiscoveryAnswer::Kind::reply: break;
  }
  http::response<http::string_body> response;
  response.version(version);
  response.result(answer->status);
  // insert() and not set(), so that a script can send the same header twice, such as two
  // Set-Cookie lines.
  for (const auto& header : answer->headers) response.insert(header.name, header.value);
  response.body() = std::move(answer->body);
  response.keep_alive(keepAlive);
  // Must follow the body, whose size it turns into Content-Length.
  response.prepare_payload();
  auto [error, written] = co_await http::async_write(stream, response, kNoThrow);
  if (error || !keepAlive) {
    closeConnection(stream);
    co_return false;
  }
  co_return true;
}

}  // namespace dravik::sim

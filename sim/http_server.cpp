/*
 * Serves HTTP on two loopback acceptors, with one coroutine per connection. Each request is read,
 * handed to the shared state for a plan, and then answered normally or passed to a stream, a huge
 * body, a hang or a close; those four end the connection, while a normal reply may loop for the
 * next request. Listen must succeed before Accept starts the loops. Close works by closing
 * sockets, which makes the pending operations fail and the coroutines return.
 */
#include "sim/http_server.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/no_throw.hpp"
#include "sim/connections.hpp"

namespace dravik::sim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Request bodies are small JSON objects; this bounds a broken client.
constexpr std::uint64_t kMaxRequestBody = 16u << 20;
// Bounds the memory a huge answer needs, whatever its total size.
constexpr std::size_t kHugePiece = 64u << 10;
constexpr int kBindAttempts = 10;
constexpr std::string_view kServerName = "ctlrsim";

// Each step runs only if the ones before it succeeded, so the error returned is that of the first
// failure.
error_code bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) acceptor.close();
  return error;
}

Error listenError(const tcp::endpoint& endpoint, const error_code& error) {
  return Errorf("listen on {}: {}", endpoint.address().to_string(), error.message());
}

// A host may lack the address family altogether, or support it but have no ::1 address; both count
// as no IPv6.
bool noIPv6(const error_code& error) {
  return error == asio::error::address_family_not_supported || error == boost::system::errc::address_not_available;
}

// A request the parser refused, as opposed to a connection that ended.
bool badRequest(const error_code& error) {
  // Parser errors share one category, which network errors do not have. The two excluded codes
  // belong to it too but mean that the peer closed, so there is nobody to answer. An oversized
  // body does count as refused.
  return error.category() == http::make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// A valid JSON array of exactly `bytes` bytes ("[0,0,...,0]", a blank
// before the bracket when the count needs one), written piece by piece.
void hugePiece(std::string& piece, std::uint64_t offset, std::uint64_t bytes) {
  piece.clear();
  const std::uint64_t end = std::min<std::uint64_t>(bytes, offset + kHugePiece);
  // Needs bytes of at least 2. Each character depends only on its position, so pieces can be cut
  // anywhere.
  const std::uint64_t inner = bytes - 2;
  for (std::uint64_t i = offset; i < end; ++i) {
    if (i == 0) {
      piece += '[';
    } else if (i == bytes - 1) {
      piece += ']';
    } else {
      const std::uint64_t k = i - 1;
      // Zeros and commas alternate, which is valid only for an odd inner length. For 5 bytes,
      // inner is 3 and gives "[0,0]"; for 6, inner is 4 and its last comma becomes a blank: "[0,0
      // ]".
      piece += inner % 2 == 0 && k == inner - 1 ? ' ' : (k % 2 == 0 ? '0' : ',');
    }
  }
}

}  // namespace

Expected<std::shared_ptr<HttpServer>> HttpServer::Listen(Context::Ptr ctx, std::uint16_t port,
                                                         std::shared_ptr<SimState> state) {
  auto server = std::make_shared<HttpServer>(ctx, std::move(state));
  const auto v4 = asio::ip::make_address("127.0.0.1");
  const auto v6 = asio::ip::make_address("::1");
  for (int attempt = 0;; ++attempt) {
    const tcp::endpoint first{v4, port};
    if (auto error = bindAndListen(server->acceptors_.emplace_back(ctx->Executor()), first))
      return listenError(first, error);
    // Uses the port the first acceptor really got, which matters when the requested port is 0.
    const tcp::endpoint second{v6, server->acceptors_.front().local_endpoint().port()};
    const auto error = bindAndListen(server->acceptors_.emplace_back(ctx->Executor()), second);
    if (!error || noIPv6(error)) {
      // Drops the failed IPv6 acceptor so that Accept() starts no loop on it.
      if (error) server->acceptors_.pop_back();
      server->port_ = second.port();
      return server;
    }
    // Releases the IPv4 port as well, so the next round can be given a different one.
    server->acceptors_.clear();
    // An ephemeral port free on 127.0.0.1 may be taken on ::1: try another.
    if (port != 0 || attempt + 1 == kBindAttempts) return listenError(second, error);
  }
}

void HttpServer::Accept() {
  for (auto& acceptor : acceptors_) ctx_->Spawn(acceptLoop(acceptor), [](std::exception_ptr) {});
}

void HttpServer::Close() {
  error_code ignored;
  // Closing cancels pending operations, but their handlers run later, not inside this call, so the
  // socket list does not change during the walk. The list only points at sockets; each belongs to
  // its serve coroutine.
  for (auto& acceptor : acceptors_) acceptor.close(ignored);
  for (tcp::socket* socket : sockets_) socket->close(ignored);
}

asio::awaitable<void> HttpServer::acceptLoop(tcp::acceptor& acceptor) {
  // Keeps the server alive while the coroutine is suspended, since the lambda below holds a bare
  // this.
  auto self = shared_from_this();
  co_await AcceptConnections(ctx_, acceptor, [this](tcp::socket socket) { return serve(std::move(socket)); });
}

asio::awaitable<void> HttpServer::serve(tcp::socket socket) {
  auto self = shared_from_this();
  // The context may have ended between the accept and this first step.
  if (ctx_->Done()) co_return;
  SocketEntry entry(sockets_, &socket);
  // Lives across requests because a read may take in the start of the next pipelined request; a
  // fresh buffer each round would lose those bytes.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [readError, readBytes] = co_await http::async_read(socket, buffer, parser, kNoThrow);
    if (readError) {
      const bool tooLarge = readError == http::error::body_limit;
      // Other errors mean the connection itself ended, so it is dropped without an answer.
      if (badRequest(readError)) {
        http::response<http::string_body> refusal{
            tooLarge ? http::status::payload_too_large : http::status::bad_request, 11};
        refusal.set(http::field::server, kServerName);
        refusal.set(http::field::content_type, "application/json");
        refusal.body() = tooLarge ? R"({"error":"Payload Too Large"})" : R"({"error":"Bad Request"})";
        refusal.keep_alive(false);
        refusal.prepare_payload();
        co_await http::async_write(socket, refusal, kNoThrow);
      }
      co_return;
    }
    auto request = parser.release();
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    Plan plan = state_->Decide(request.method_string(), request.target(), std::move(request.body()));
    // The wait comes before the switch, so a delay applies to whichever kind of plan follows.
    if (plan.delay.count() > 0) {
      const bool running = co_await ctx_->Sleep(plan.delay);
      if (!running) co_return;
    }
    error_code ignored;
    switch (plan.kind) {
      case Plan::Kind::close: socket.close(ignored); co_return;
      case Plan::Kind::hang: co_await holdUntilClosed(socket); co_return;
      case Plan::Kind::huge: co_await writeHuge(socket, plan.hugeBytes, version); co_return;
      case Plan::Kind::stream: co_await streamEvents(socket, plan.stream, version); co_return;
      case Plan::Kind::reply: break;
    }
    http::response<http::string_body> response;
    response.version(version);
    response.result(plan.reply.status);
    response.set(http::field::server, kServerName);
    response.set(http::field::content_type, "application/json");
    response.keep_alive(keepAlive);
    response.body() = std::move(plan.reply.body);
    response.prepare_payload();
    auto [writeError, written] = co_await http::async_write(socket, response, kNoThrow);
    if (writeError || !keepAlive) {
      // Ends only the sending side, after the response has been written.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// A long-lived answer: chunked on HTTP/1.1, ended by closing on HTTP/1.0.
// It ends when the client goes away, sends anything, or falls too far behind.
asio::awaitable<void> HttpServer::streamEvents(tcp::socket& socket, Stream stream, unsigned version) {
  // Registered before the header is sent, so events published once the client has seen the header
  // are already queued for it.
  auto listener = state_->hub.Listen(stream, socket.get_executor());
  const bool chunked = version >= 11;
  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::server, kServerName);
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  if (chunked) head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{head};
  // Writes the header alone; serializing the whole empty message would also send the final chunk
  // and end the stream at once.
  auto [headError, headBytes] = co_await http::async_write_header(socket, serializer, kNoThrow);
  if (headError) co_return;

  std::array<char, 256> sink;
  for (;;) {
    // Whichever finishes first cancels the other. The read is there to notice a client that leaves
    // while no events arrive.
    auto next =
        co_await (listener->Events().async_receive(kNoThrow) || socket.async_read_some(asio::buffer(sink), kNoThrow));
    if (next.index() == 1) co_return;
    auto [error, text] = std::get<0>(std::move(next));
    // The queue was closed by the hub, so the stream still gets its proper ending below; a failed
    // write returns directly instead.
    if (error) break;
    error_code writeError;
    if (chunked) {
      std::tie(writeError, std::ignore) =
          co_await asio::async_write(socket, http::make_chunk(asio::buffer(text)), kNoThrow);
    } else {
      std::tie(writeError, std::ignore) = co_await asio::async_write(socket, asio::buffer(text), kNoThrow);
    }
    if (writeError) co_return;
  }
  // The socket may already be closed by Close().
  if (socket.is_open() && chunked) co_await asio::async_write(socket, http::make_chunk_last(), kNoThrow);
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> HttpServer::writeHuge(tcp::socket& socket, std::uint64_t bytes, unsigned version) {
  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::server, kServerName);
  head.set(http::field::content_type, "application/json");
  head.content_length(bytes);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{head};
  auto [headError, headBytes] = co_await http::async_write_header(socket, serializer, kNoThrow);
  if (headError) co_return;
  std::string piece;
  // For 100000 bytes this sends 65536 and then 34464, matching the announced length exactly.
  for (std::uint64_t offset = 0; offset < bytes; offset += kHugePiece) {
    hugePiece(piece, offset, bytes);
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(piece), kNoThrow);
    if (error) co_return;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> HttpServer::holdUntilClosed(tcp::socket& socket) {
  std::array<char, 256> sink;
  for (;;) {
    // Reads and discards input, so the wait ends when the client disconnects or Close() closes the
    // socket.
    auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (error) co_return;
  }
}

}  // namespace dravik::sim

/*
 * Runs a WebSocket endpoint on the test's io_context. An accept loop spawns one coroutine per
 * socket, which does the TLS handshake if there is one, reads and records the HTTP upgrade, then
 * either writes the refusal bytes or accepts and reads messages until an error. Tests and
 * coroutines meet in State, held by shared_ptr so that it outlives the TestServer while a
 * coroutine still uses it. Each accepted upgrade replaces the send, close and drop hooks, which is
 * how the public calls find the latest connection. State has no lock, so it must not be touched
 * while another thread runs the io_context.
 */
#include "tests/common/ws/test_ws_server.hpp"

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "common/context.hpp"
#include "common/http/byte_stream.hpp"
#include "common/no_throw.hpp"

namespace dravik::ws::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct TestServer::State {
  // Port 0 lets the system choose a free port. The acceptor listens as soon as it is constructed,
  // so URL() works before the io_context runs.
  State(asio::io_context& io, std::shared_ptr<ssl::context> tls)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tls(std::move(tls)),
        ctx(Context::Background(io.get_executor())) {}

  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> tls;
  Context::Ptr ctx;
  std::optional<std::string> refusal;
  bool reading = true;
  bool echo = false;
  std::vector<Upgrade> upgrades;
  std::vector<std::string> messages;
  std::vector<std::string> pings;
  std::optional<CloseFrame> received;
  bool ended = false;
  // Empty until an upgrade is accepted. The hooks hold the stream, so it stays alive until another
  // connection replaces them or the destructor clears them.
  std::function<void(std::string)> send;
  std::function<void(std::uint16_t, std::string)> close;
  std::function<void()> drop;
};

namespace {

using WsStream = websocket::stream<http::ByteStream>;

// The text is taken by value so that the coroutine frame owns the bytes while the write is
// suspended.
asio::awaitable<void> sendText(std::shared_ptr<WsStream> ws, std::string text) {
  ws->text(true);
  co_await ws->async_write(asio::buffer(text), kNoThrow);
}

asio::awaitable<void> sendClose(std::shared_ptr<WsStream> ws, websocket::close_reason reason) {
  co_await ws->async_close(reason, kNoThrow);
}

asio::awaitable<void> serve(std::shared_ptr<TestServer::State> state, std::shared_ptr<WsStream> ws) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  // The request is read here, ahead of the WebSocket handshake, so that a refused upgrade is
  // recorded as well.
  auto [readError, read] = co_await beast::http::async_read(ws->next_layer(), buffer, request, kNoThrow);
  if (readError) co_return;
  Upgrade upgrade{std::string(request.target()), {}};
  for (const auto& field : request)
    upgrade.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  state->upgrades.push_back(std::move(upgrade));
  if (state->refusal) {
    co_await asio::async_write(ws->next_layer(), asio::buffer(*state->refusal), kNoThrow);
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
    co_return;
  }

  websocket::permessage_deflate deflate;
  deflate.server_enable = true;
  ws->set_option(deflate);
  // The stream owns this callback and the hooks in State own the stream, so a strong pointer here
  // would form a cycle that frees neither.
  std::weak_ptr<TestServer::State> weak = state;
  ws->control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
    if (auto state = weak.lock(); state && kind == websocket::frame_type::ping) state->pings.emplace_back(payload);
  });
  // The request is already off the wire, so it is passed in instead of being read again.
  auto [acceptError] = co_await ws->async_accept(request, kNoThrow);
  if (acceptError) co_return;

  state->ended = false;
  state->received.reset();
  // Copied out so that the hooks need not capture State, which owns them.
  auto ctx = state->ctx;
  state->send = [ctx, ws](std::string text) { ctx->Spawn(sendText(ws, std::move(text)), [](std::exception_ptr) {}); };
  state->close = [ctx, ws](std::uint16_t code, std::string reason) {
    websocket::close_reason frame;
    frame.code = code;
    // The reason has to fit in 123 bytes: a control frame carries at most 125 and the code takes
    // two.
    frame.reason.assign(reason.data(), reason.size());
    ctx->Spawn(sendClose(ws, frame), [](std::exception_ptr) {});
  };
  state->drop = [ws] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  };
  // The hooks are already set, so a connection that is not read can still be told to send or drop,
  // but it never sets `ended`.
  if (!state->reading) {
    co_await state->ctx->Wait();
    co_return;
  }
  for (;;) {
    beast::flat_buffer message;
    auto [error, size] = co_await ws->async_read(message, kNoThrow);
    if (error) {
      // A client that closes its socket right after its close frame makes the
      // answer fail, but the frame has been read all the same.
      if (error == websocket::error::closed || ws->reason().code != websocket::close_code::none)
        state->received =
            CloseFrame{ws->reason().code, std::string(ws->reason().reason.data(), ws->reason().reason.size())};
      state->ended = true;
      co_return;
    }
    std::string text = beast::buffers_to_string(message.data());
    // Stored before the echo goes out, so a client that has received the echo will find its
    // message in Messages().
    state->messages.push_back(text);
    if (state->echo) {
      // Answers in the type received, text or binary.
      ws->text(ws->got_text());
      co_await ws->async_write(asio::buffer(text), kNoThrow);
    }
  }
}

asio::awaitable<void> connection(std::shared_ptr<TestServer::State> state, tcp::socket socket) {
  auto ws = std::make_shared<WsStream>(state->tls ? http::ByteStream(std::move(socket), state->tls)
                                                  : http::ByteStream(std::move(socket)));
  // The handshake has to finish before the upgrade can be read. If it fails, the connection leaves
  // nothing in State.
  if (auto* tls = ws->next_layer().Tls()) {
    auto [handshakeError] = co_await tls->async_handshake(ssl::stream_base::server, kNoThrow);
    if (handshakeError) co_return;
  }
  co_await serve(state, ws);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<TestServer::State> state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(kNoThrow);
    if (error) co_return;
    // Each connection runs as its own task, so accepting goes on while earlier ones are open.
    state->ctx->Spawn(connection(state, std::move(socket)), [](std::exception_ptr) {});
  }
}

}  // namespace

TestServer::TestServer(asio::io_context& io, std::shared_ptr<ssl::context> tls)
    : state_(std::make_shared<State>(io, std::move(tls))) {
  state_->ctx->Spawn(acceptLoop(state_), [](std::exception_ptr) {});
}

// The context is cancelled first: its cancellations are delivered after the
// I/O loop runs again, and must reach every task before one of them ends.
TestServer::~TestServer() {
  state_->ctx->Cancel();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  state_->send = nullptr;
  state_->close = nullptr;
  state_->drop = nullptr;
}

std::string TestServer::URL(std::string_view pathAndQuery) const {
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "wss" : "ws", state_->acceptor.local_endpoint().port(),
                     pathAndQuery);
}

void TestServer::Refuse(std::string rawAnswer) { state_->refusal = std::move(rawAnswer); }
void TestServer::SetReading(bool reading) { state_->reading = reading; }
void TestServer::SetEcho(bool echo) { state_->echo = echo; }

void TestServer::Send(std::string text) {
  // Does nothing when no upgrade has been accepted yet; Close and Drop behave the same.
  if (state_->send) state_->send(std::move(text));
}

void TestServer::Close(std::uint16_t code, std::string reason) {
  if (state_->close) state_->close(code, std::move(reason));
}

void TestServer::Drop() {
  if (state_->drop) state_->drop();
}

// These references show live data: the vectors grow as the io_context runs, and growth can move
// their elements.
const std::vector<Upgrade>& TestServer::Upgrades() const { return state_->upgrades; }
const std::vector<std::string>& TestServer::Messages() const { return state_->messages; }
const std::vector<std::string>& TestServer::Pings() const { return state_->pings; }
std::optional<CloseFrame> TestServer::ReceivedClose() const { return state_->received; }
bool TestServer::Ended() const { return state_->ended; }

}  // namespace dravik::ws::testing

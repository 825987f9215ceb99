/*
 * Turns Beast's asynchronous WebSocket client into blocking calls for tests. Each public operation
 * wraps a coroutine and passes it to run(), which drives a private io_context on the caller's
 * thread until the step finishes or its time is up. Connect() has to succeed before the other
 * operations can do anything, because it moves the socket into the stream they work on. Nothing
 * runs between calls, so pongs and the server's close frame are noticed only while a step such as
 * Read() is being driven.
 */
#include "mgmt_ws_peer.hpp"

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/http/byte_stream.hpp"
#include "common/no_throw.hpp"

namespace dravik::sim::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// Bounds each step except Read(), whose limit the caller chooses.
constexpr auto kStepLimit = 3s;

Error failure(const char* step, const error_code& error) { return Errorf("{}: {}", step, error.message()); }

}  // namespace

// One step at a time, each run on the peer's own context for a bounded time.
struct WsPeer::Impl {
  // Declared first and so destroyed last, after the socket and the stream that use it.
  asio::io_context io;
  std::shared_ptr<asio::ssl::context> tls;
  asio::ip::tcp::socket socket{io};  // until connected, then the stream's
  std::optional<websocket::stream<http::ByteStream>> ws;
  // Filled by the handshake even when the server refuses it, which is what HandshakeStatus() and
  // HandshakeBody() report from.
  websocket::response_type handshake;
  std::string extensions;
  std::vector<std::string> pongs;
  std::optional<CloseFrame> closedWith;

  // Gives the step's outcome, or an error if it threw or did not finish within `limit`. The `step`
  // parameter lives until run() returns and keeps the lambda's captures alive for the coroutine
  // that uses them.
  Expected<void> run(std::function<asio::awaitable<Expected<void>>()> step, std::chrono::milliseconds limit) {
    std::optional<Expected<void>> result;
    asio::co_spawn(io, step(), [&](std::exception_ptr error, Expected<void> outcome) {
      result = error ? Expected<void>(Error("step threw")) : std::move(outcome);
    });
    // A context that ran out of work in an earlier step counts as stopped, and run_for() would
    // return at once without this.
    io.restart();
    io.run_for(limit);
    if (!result) {
      // The step is abandoned: closing the socket ends it.
      closeSocket();
      io.restart();
      // The completion handler writes to the local `result`, so the abandoned step gets time to
      // finish with an error before this function returns.
      io.run_for(1s);
      return Error("step timed out");
    }
    return *result;
  }

  // Closes both places where the connection may live: `socket` before Connect() has moved it and
  // the stream's lowest layer afterwards. Errors are ignored because one of the two is usually not
  // open.
  void closeSocket() {
    error_code ignored;
    if (ws) beast::get_lowest_layer(*ws).close(ignored);
    socket.close(ignored);
  }

  // Must run before the handshake, since the compression offer and the User-Agent travel in the
  // upgrade request.
  void setUp(websocket::stream<http::ByteStream>& ws) {
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    ws.set_option(deflate);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::user_agent, "qzDA/1.0 (e2e/1; DA/1)");
    }));
    // Beast calls this from within a read operation, so a pong already received by the system
    // shows up in `pongs` only once something reads.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
  }

  asio::awaitable<Expected<void>> read(websocket::stream<http::ByteStream>& ws, std::string& text) {
    beast::flat_buffer buffer;
    auto [error, size] = co_await ws.async_read(buffer, kNoThrow);
    // Beast reports this error after a close frame has come in. A connection that breaks off
    // without one gives a different error and leaves `closedWith` empty. The read fails either
    // way.
    if (error == websocket::error::closed) {
      const auto& reason = ws.reason();
      closedWith =
          CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
    }
    if (error) co_return failure("read", error);
    text = beast::buffers_to_string(buffer.data());
    co_return Expected<void>();
  }

  // Calls `op` with the stream, once connected.
  template <class Op>
  Expected<void> with(Op op, std::chrono::milliseconds limit = kStepLimit) {
    // `op` is copied into the step so that it lives as long as the coroutine made from it.
    if (ws) return run([&, op]() { return op(*ws); }, limit);
    return Error("not connected");
  }
};

WsPeer::WsPeer(std::shared_ptr<asio::ssl::context> tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = std::move(tls);
}

// Leaves without a closing handshake, so the server sees the connection break off. The short run
// afterwards lets handlers still pending finish before the members go.
WsPeer::~WsPeer() {
  impl_->closeSocket();
  impl_->io.restart();
  impl_->io.run_for(1s);
}

Expected<void> WsPeer::Connect(std::uint16_t port, const std::string& target) {
  Impl& impl = *impl_;
  const asio::ip::tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), port};
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return impl.run(
      [&impl, endpoint, host, target]() -> asio::awaitable<Expected<void>> {
        auto [connectError] = co_await impl.socket.async_connect(endpoint, kNoThrow);
        if (connectError) co_return failure("connect", connectError);
        // From here on `impl.socket` has been moved from and the stream owns the connection. That
        // happens before the handshakes, so a timeout in one of them closes the stream's socket.
        auto& ws = impl.tls ? impl.ws.emplace(http::ByteStream(std::move(impl.socket), impl.tls))
                            : impl.ws.emplace(http::ByteStream(std::move(impl.socket)));
        if (auto* tls = ws.next_layer().Tls()) {
          tls->set_verify_mode(asio::ssl::verify_peer);
          tls->set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
          auto [tlsError] = co_await tls->async_handshake(asio::ssl::stream_base::client, kNoThrow);
          if (tlsError) co_return failure("TLS handshake", tlsError);
        }
        impl.setUp(ws);
        auto [error] = co_await ws.async_handshake(impl.handshake, host, target, kNoThrow);
        // Read before the error is looked at, so the field is kept from a refusing answer as well.
        if (auto field = impl.handshake.find(beast::http::field::sec_websocket_extensions);
            field != impl.handshake.end())
          impl.extensions = std::string(field->value());
        if (error) co_return failure("handshake", error);
        co_return Expected<void>();
      },
      kStepLimit);
}

unsigned WsPeer::HandshakeStatus() const { return impl_->handshake.result_int(); }
const std::string& WsPeer::HandshakeBody() const { return impl_->handshake.body(); }
const std::string& WsPeer::Extensions() const { return impl_->extensions; }

Expected<void> WsPeer::Write(const std::string& text) {
  return impl_->with([text](auto& ws) -> asio::awaitable<Expected<void>> {
    ws.text(true);
    auto [error, size] = co_await ws.async_write(asio::buffer(text), kNoThrow);
    if (error) co_return failure("write", error);
    co_return Expected<void>();
  });
}

Expected<void> WsPeer::Ping(const std::string& payload) {
  return impl_->with([payload](auto& ws) -> asio::awaitable<Expected<void>> {
    auto [error] = co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), kNoThrow);
    if (error) co_return failure("ping", error);
    co_return Expected<void>();
  });
}

// Beast completes a close only after the closing handshake, so success means that the server
// answered. A server that never does makes the step time out.
Expected<void> WsPeer::Close(std::uint16_t code, const std::string& reason) {
  return impl_->with([code, reason](auto& ws) -> asio::awaitable<Expected<void>> {
    websocket::close_reason frame;
    frame.code = code;
    frame.reason.assign(reason.data(), reason.size());
    auto [error] = co_await ws.async_close(frame, kNoThrow);
    if (error) co_return failure("close", error);
    co_return Expected<void>();
  });
}

// The limit is not a harmless poll: when it passes, run() closes the socket, and no later
// operation on this peer can succeed.
Expected<std::string> WsPeer::Read(std::chrono::milliseconds limit) {
  std::string text;
  Impl& impl = *impl_;
  auto done = impl.with([&impl, &text](auto& ws) { return impl.read(ws, text); }, limit);
  if (!done) return done.error();
  return text;
}

std::vector<std::string> WsPeer::Pongs() const { return impl_->pongs; }
std::optional<CloseFrame> WsPeer::ClosedWith() const { return impl_->closedWith; }

}  // namespace dravik::sim::testing

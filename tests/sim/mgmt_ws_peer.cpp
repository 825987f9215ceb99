#include "mgmt_ws_peer.hpp"

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace dravik::sim::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kStepLimit = 3s;

Error failure(const char* step, const error_code& error) { return Errorf("{}: {}", step, error.message()); }

}  // namespace

// One step at a time, each run on the peer's own context for a bounded time.
struct WsPeer::Impl {
  asio::io_context io;
  std::shared_ptr<asio::ssl::context> tls;
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  websocket::response_type handshake;
  std::string extensions;
  std::vector<std::string> pongs;
  std::optional<CloseFrame> closedWith;

  Expected<void> run(std::function<asio::awaitable<Expected<void>>()> step, std::chrono::milliseconds limit) {
    std::optional<Expected<void>> result;
    asio::co_spawn(io, step(), [&](std::exception_ptr error, Expected<void> outcome) {
      result = error ? Expected<void>(Error("step threw")) : std::move(outcome);
    });
    io.restart();
    io.run_for(limit);
    if (!result) {
      // The step is abandoned: closing the socket ends it.
      error_code ignored;
      if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
      if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
      io.restart();
      io.run_for(1s);
      return Error("step timed out");
    }
    return *result;
  }

  template <class Ws>
  void setUp(Ws& ws) {
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    ws.set_option(deflate);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::user_agent, "qzDA/1.0 (e2e/1; DA/1)"); }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
  }

  template <class Ws>
  asio::awaitable<Expected<void>> read(Ws& ws, std::string& text) {
    beast::flat_buffer buffer;
    auto [error, size] = co_await ws.async_read(buffer, kUseTuple);
    if (error == websocket::error::closed) {
      const auto& reason = ws.reason();
      closedWith = CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
    }
    if (error) co_return failure("read", error);
    text = beast::buffers_to_string(buffer.data());
    co_return Expected<void>();
  }

  // Calls `op` with whichever stream is open.
  template <class Op>
  Expected<void> with(Op op, std::chrono::milliseconds limit = kStepLimit) {
    if (plain) return run([&, op]() { return op(*plain); }, limit);
    if (secure) return run([&, op]() { return op(*secure); }, limit);
    return Error("not connected");
  }
};

WsPeer::WsPeer(std::shared_ptr<asio::ssl::context> tls) : impl_(std::make_unique<Impl>()) { impl_->tls = std::move(tls); }

WsPeer::~WsPeer() {
  error_code ignored;
  if (impl_->plain) beast::get_lowest_layer(*impl_->plain).socket().close(ignored);
  if (impl_->secure) beast::get_lowest_layer(*impl_->secure).socket().close(ignored);
  impl_->io.restart();
  impl_->io.run_for(1s);
}

Expected<void> WsPeer::Connect(std::uint16_t port, const std::string& target) {
  Impl& impl = *impl_;
  const asio::ip::tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), port};
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto handshake = [&impl, host, target](auto& ws) -> asio::awaitable<Expected<void>> {
    impl.setUp(ws);
    auto [error] = co_await ws.async_handshake(impl.handshake, host, target, kUseTuple);
    if (auto field = impl.handshake.find(beast::http::field::sec_websocket_extensions); field != impl.handshake.end())
      impl.extensions = std::string(field->value());
    if (error) co_return failure("handshake", error);
    beast::get_lowest_layer(ws).expires_never();
    co_return Expected<void>();
  };
  if (impl.tls) {
    impl.secure.emplace(impl.io, *impl.tls);
    return impl.run(
        [&impl, endpoint, handshake]() -> asio::awaitable<Expected<void>> {
          auto& ws = *impl.secure;
          auto [connectError] = co_await beast::get_lowest_layer(ws).async_connect(endpoint, kUseTuple);
          if (connectError) co_return failure("connect", connectError);
          auto& tlsStream = ws.next_layer();
          tlsStream.set_verify_mode(asio::ssl::verify_peer);
          tlsStream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
          auto [tlsError] = co_await tlsStream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
          if (tlsError) co_return failure("TLS handshake", tlsError);
          co_return co_await handshake(ws);
        },
        kStepLimit);
  }
  impl.plain.emplace(impl.io);
  return impl.run(
      [&impl, endpoint, handshake]() -> asio::awaitable<Expected<void>> {
        auto& ws = *impl.plain;
        auto [connectError] = co_await beast::get_lowest_layer(ws).async_connect(endpoint, kUseTuple);
        if (connectError) co_return failure("connect", connectError);
        co_return co_await handshake(ws);
      },
      kStepLimit);
}

unsigned WsPeer::HandshakeStatus() const { return impl_->handshake.result_int(); }
const std::string& WsPeer::HandshakeBody() const { return impl_->handshake.body(); }
const std::string& WsPeer::Extensions() const { return impl_->extensions; }

Expected<void> WsPeer::Write(const std::string& text) {
  return impl_->with([text](auto& ws) -> asio::awaitable<Expected<void>> {
    ws.text(true);
    auto [error, size] = co_await ws.async_write(asio::buffer(text), kUseTuple);
    if (error) co_return failure("write", error);
    co_return Expected<void>();
  });
}

Expected<void> WsPeer::Ping(const std::string& payload) {
  return impl_->with([payload](auto& ws) -> asio::awaitable<Expected<void>> {
    auto [error] = co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), kUseTuple);
    if (error) co_return failure("ping", error);
    co_return Expected<void>();
  });
}

Expected<void> WsPeer::Close(std::uint16_t code, const std::string& reason) {
  return impl_->with([code, reason](auto& ws) -> asio::awaitable<Expected<void>> {
    websocket::close_reason frame;
    frame.code = code;
    frame.reason.assign(reason.data(), reason.size());
    auto [error] = co_await ws.async_close(frame, kUseTuple);
    if (error) co_return failure("close", error);
    co_return Expected<void>();
  });
}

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

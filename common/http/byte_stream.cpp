/*
 * Opens TCP connections, with TLS when the target asks for it, and forwards reads, writes and
 * teardown to whichever layer is in use. Connect runs lookup, TCP connect and handshake in that
 * order and reports the first step that fails. Exactly one of plain_ and secure_ is filled at
 * construction, and the other methods branch on secure_ to find the live one.
 */
#include "common/http/byte_stream.hpp"

#include <span>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "common/http/resolve.hpp"
#include "common/no_throw.hpp"

namespace dravik::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The server's chain and its name are verified whatever the context says.
asio::awaitable<std::optional<ConnectError>> secure(ByteStream::TlsStream& stream, const Target& target) {
  // Set on the stream, so a shared context with a laxer mode cannot turn verification off for this
  // connection.
  stream.set_verify_mode(ssl::verify_peer);
  SSL* handle = stream.native_handle();
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only. For a name, SNI picks the server's certificate and SSL_set1_host makes
  // verification compare it. Both must precede the handshake that uses them.
  const bool named = target.hostIsAddress
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str()) == 1
                         : SSL_set_tlsext_host_name(handle, target.host.c_str()) == 1 &&
                               SSL_set1_host(handle, target.host.c_str()) == 1;
  if (!named) co_return ConnectError{ConnectError::Step::tlsName, {}, std::nullopt};

  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
  if (!ec) co_return std::nullopt;
  ConnectError failure{ConnectError::Step::tlsHandshake, ec, std::nullopt};
  // Stays unset when the handshake failed for another reason, such as a reset, so the caller can
  // tell the two apart.
  if (const long verified = SSL_get_verify_result(handle); verified != X509_V_OK) failure.certificateFailure = verified;
  co_return failure;
}

}  // namespace

ByteStream::ByteStream(next_layer_type socket) : plain_(std::move(socket)) {}

// tlsContext_ is declared before secure_, so it is already filled when dereferenced here; `tls`
// must not be null.
ByteStream::ByteStream(next_layer_type socket, std::shared_ptr<ssl::context> tls)
    : tlsContext_(std::move(tls)), secure_(std::in_place, std::move(socket), *tlsContext_) {}

ByteStream::executor_type ByteStream::get_executor() noexcept { return next_layer().get_executor(); }

ByteStream::next_layer_type& ByteStream::next_layer() noexcept { return secure_ ? secure_->next_layer() : *plain_; }

const ByteStream::next_layer_type& ByteStream::next_layer() const noexcept {
  return secure_ ? secure_->next_layer() : *plain_;
}

ByteStream::TlsStream* ByteStream::Tls() noexcept { return secure_ ? &*secure_ : nullptr; }

void ByteStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (secure_) {
    secure_->async_read_some(buffer, std::move(handler));
  } else {
    plain_->async_read_some(buffer, std::move(handler));
  }
}

void ByteStream::writeSome(const Gathered& gathered, IoHandler handler) {
  // The asynchronous write keeps only a span, so the array it points to must outlive this call.
  // Hence one write at a time, and the stream must not be moved while one is pending.
  writing_ = gathered;
  const std::span<const asio::const_buffer> buffers(writing_.buffers.data(), writing_.count);
  if (secure_) {
    secure_->async_write_some(buffers, std::move(handler));
  } else {
    plain_->async_write_some(buffers, std::move(handler));
  }
}

void ByteStream::AsyncTeardown(boost::beast::role_type role, TeardownHandler handler) {
  using boost::beast::websocket::async_teardown;
  // Beast posts the handler's completion with a requirement that the erased
  // handler's executor cannot take; the stream's own executor can.
  auto bound = asio::bind_executor(get_executor(), std::move(handler));
  if (secure_) {
    async_teardown(role, *secure_, std::move(bound));
  } else {
    async_teardown(role, *plain_, std::move(bound));
  }
}

asio::awaitable<std::variant<ByteStream, ConnectError>> Connect(const Target& target,
                                                                std::shared_ptr<ssl::context> tls) {
  auto resolved = co_await Resolve(target);
  if (resolved.error) co_return ConnectError{ConnectError::Step::lookup, resolved.error, std::nullopt};

  // The socket runs on the calling coroutine's executor; async_connect tries the resolved
  // endpoints in turn until one accepts.
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connectError, endpoint] = co_await asio::async_connect(socket, resolved.endpoints, kNoThrow);
  if (connectError) co_return ConnectError{ConnectError::Step::connect, connectError, std::nullopt};
  // Requests, replies and events are written whole: waiting to fill a
  // segment would only delay them.
  error_code ignored;
  // A failure here costs only latency, so the connection is still used.
  socket.set_option(tcp::no_delay(true), ignored);

  if (!target.secure) co_return ByteStream(std::move(socket));
  ByteStream stream(std::move(socket), std::move(tls));
  // On failure the local stream is destroyed, which closes the socket.
  if (auto failed = co_await secure(*stream.Tls(), target)) co_return std::move(*failed);
  co_return std::move(stream);
}

// For example, a handshake failure with certificateFailure 10 yields OpenSSL's text for an expired
// certificate, while one without a code yields nothing.
std::optional<std::string> KnownTLSFailure(const ConnectError& failed, const Target& target) {
  if (failed.step == ConnectError::Step::tlsName)
    return fmt::format("tls: cannot check the server's name against \"{}\"", target.host);
  if (failed.step == ConnectError::Step::tlsHandshake && failed.certificateFailure)
    return fmt::format("tls: certificate verification failed: {}",
                       X509_verify_cert_error_string(*failed.certificateFailure));
  return std::nullopt;
}

}  // namespace dravik::http

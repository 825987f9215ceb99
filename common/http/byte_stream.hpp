// The byte stream under an HTTP exchange or a WebSocket: a TCP connection,
// with or without TLS, and how the clients open one.
//
//   auto connected = co_await http::Connect(target, tls);
//   if (auto* failed = std::get_if<http::ConnectError>(&connected)) ... failed->step says where
//   http::ByteStream& stream = std::get<http::ByteStream>(connected);
//
// Beast's protocol code is written for one stream type. Choosing TLS or not
// at run time here, instead of by a type, compiles that code (the heaviest
// templates of the project) once rather than once for each kind of
// connection.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "common/http/url.hpp"

namespace dravik::http {

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<next_layer_type>;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // A plain connection.
  explicit ByteStream(next_layer_type socket);
  // A TLS connection over `socket`; the caller does the handshake (Tls()).
  ByteStream(next_layer_type socket, std::shared_ptr<boost::asio::ssl::context> tls);

  executor_type get_executor() noexcept;
  // The TCP connection, under the TLS layer if there is one.
  next_layer_type& next_layer() noexcept;
  const next_layer_type& next_layer() const noexcept;
  // The TLS layer, or null on a plain connection.
  TlsStream* Tls() noexcept;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // A read may fill less than it is given: the first non-empty buffer.
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = boost::asio::mutable_buffer(*it);
      if (first.size() != 0) break;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) { readSome(buffer, IoHandler(std::move(handler))); },
        token, first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // Beast hands a frame's or a message's parts over as separate buffers:
    // the first few go out in one system call, the rest with the next write.
    Gathered gathered;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && gathered.count < gathered.buffers.size(); ++it) {
      const boost::asio::const_buffer buffer(*it);
      if (buffer.size() != 0) gathered.buffers[gathered.count++] = buffer;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Gathered& gathered) { writeSome(gathered, IoHandler(std::move(handler))); }, token,
        gathered);
  }

  // Closes as a WebSocket closes its transport: TLS is shut down first.
  void AsyncTeardown(boost::beast::role_type role, TeardownHandler handler);

 private:
  struct Gathered {
    std::array<boost::asio::const_buffer, 8> buffers;
    std::size_t count = 0;
  };

  void readSome(boost::asio::mutable_buffer buffer, IoHandler handler);
  void writeSome(const Gathered& gathered, IoHandler handler);

  std::shared_ptr<boost::asio::ssl::context> tlsContext_;  // the TLS layer's SSL object refers to it
  std::optional<next_layer_type> plain_;
  std::optional<TlsStream> secure_;
  Gathered writing_;  // the buffers of the write in progress
};

// Beast's WebSocket closes its transport through this.
template <class Handler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
  stream.AsyncTeardown(role, ByteStream::TeardownHandler(std::forward<Handler>(handler)));
}

// Why a connection could not be opened.
struct ConnectError {
  enum class Step { lookup, connect, tlsName, tlsHandshake };
  Step step;
  boost::system::error_code error;  // operation_aborted when the caller was cancelled
  // Set when the handshake failed because the server's certificate did not verify.
  std::optional<long> certificateFailure;
};

// Opens a connection to `target`: the lookup, TCP (without delaying small
// writes), and for https the TLS handshake, which always verifies the
// server's chain against `tls` and its name against the target's host.
boost::asio::awaitable<std::variant<ByteStream, ConnectError>> Connect(const Target& target,
                                                                       std::shared_ptr<boost::asio::ssl::context> tls);

// What a failed TLS step says when its cause is known, in the same words for
// every client: a host name that cannot be checked, or a certificate that
// does not verify. Nothing for other failures, which each client words itself.
std::optional<std::string> KnownTLSFailure(const ConnectError& failed, const Target& target);

}  // namespace dravik::http

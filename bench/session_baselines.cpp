#include "bench/session_baselines.hpp"

#include <sys/socket.h>

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace dravik::bench {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps fractions of a microsecond: 1500 ns come back as 1.5.
double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

http::request<http::empty_body> getRequest(std::string_view target, bool keepAlive) {
  // 11 is Beast's notation for HTTP/1.1, where connections persist by default, so
  // keep_alive(false) has to add a "Connection: close" field.
  http::request<http::empty_body> request{http::verb::get, std::string(target), 11};
  request.set(http::field::host, "127.0.0.1");
  request.keep_alive(keepAlive);
  return request;
}

// One GET on an open connection; false when the answer is not a 200.
bool getOnce(tcp::socket& socket, beast::flat_buffer& buffer, const http::request<http::empty_body>& request) {
  http::write(socket, request);
  http::response<http::string_body> response;
  // Bytes read past this response stay in `buffer`, so calls on one connection must pass the same
  // buffer.
  http::read(socket, buffer, response);
  return response.result() == http::status::ok && !response.body().empty();
}

// Loops until a read or write throws, which is also how a client's close ends it; the coroutine
// owns the stream, so the socket goes with it.
asio::awaitable<void> echo(tcp::socket socket) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  websocket::permessage_deflate deflate;
  deflate.server_enable = true;
  ws.set_option(deflate);
  co_await ws.async_accept(asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    ws.text(ws.got_text());
    co_await ws.async_write(buffer.data(), asio::use_awaitable);
    // A read appends to what the buffer holds; without this the second echo would carry the first
    // message too.
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> acceptEchoes(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    // The handler drops the exception that ends a session, so one client leaving does not end the
    // accept loop.
    asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), [](std::exception_ptr) {});
  }
}

}  // namespace

Expected<std::vector<double>> HttpGetKeptAlive(std::uint16_t port, std::string_view target, std::size_t calls,
                                               std::size_t warmUp) {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(loopback(port));
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    const auto request = getRequest(target, true);
    std::vector<double> times;
    times.reserve(calls);
    for (std::size_t i = 0; i < calls + warmUp; ++i) {
      const auto start = Clock::now();
      if (!getOnce(socket, buffer, request)) return Error("the simulator did not answer 200 with a body");
      // With 50 warm-up and 500 measured calls, i runs from 0 to 549 and the times of 50 to 549
      // are kept.
      if (i >= warmUp) times.push_back(microsSince(start));
    }
    return times;
  } catch (const std::exception& e) {
    return Errorf("HTTP GET: {}", e.what());
  }
}

Expected<std::vector<double>> HttpGetFreshConnections(std::uint16_t port, std::string_view target, std::size_t calls,
                                                      std::size_t warmUp) {
  try {
    asio::io_context io;
    const auto request = getRequest(target, false);
    std::vector<double> times;
    times.reserve(calls);
    for (std::size_t i = 0; i < calls + warmUp; ++i) {
      // The clock starts before the socket exists, so connecting and closing are part of the time.
      const auto start = Clock::now();
      tcp::socket socket(io);
      socket.connect(loopback(port));
      beast::flat_buffer buffer;
      if (!getOnce(socket, buffer, request)) return Error("the simulator did not answer 200 with a body");
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      if (i >= warmUp) times.push_back(microsSince(start));
    }
    return times;
  } catch (const std::exception& e) {
    return Errorf("HTTP GET: {}", e.what());
  }
}

EchoServer::EchoServer() = default;

EchoServer::~EchoServer() {
  // stop() makes run() return on the other thread; the join has to end before io_ and thread_ are
  // destroyed.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

Expected<void> EchoServer::Start() {
  try {
    tcp::acceptor acceptor(io_, loopback(0));
    port_ = acceptor.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(io_, acceptEchoes(std::move(acceptor)), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
    return {};
  } catch (const std::exception& e) {
    return Errorf("echo server: {}", e.what());
  }
}

Expected<std::vector<double>> WsEcho(std::uint16_t port, const std::string& message, std::size_t calls,
                                     std::size_t warmUp) {
  try {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(loopback(port));
    ws.next_layer().set_option(tcp::no_delay(true));
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    // Has both directions compress each message by itself. With a shared window, the repeated
    // identical message would shrink to references to the one before it.
    deflate.client_no_context_takeover = true;
    deflate.server_no_context_takeover = true;
    deflate.compLevel = 1;
    deflate.msg_size_threshold = 256;
    ws.set_option(deflate);
    ws.auto_fragment(false);
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    beast::flat_buffer buffer;
    std::vector<double> times;
    times.reserve(calls);
    for (std::size_t i = 0; i < calls + warmUp; ++i) {
      const auto start = Clock::now();
      ws.write(asio::buffer(message));
      ws.read(buffer);
      if (buffer.size() != message.size()) return Error("the echo differs in size");
      buffer.consume(buffer.size());
      if (i >= warmUp) times.push_back(microsSince(start));
    }
    ws.close(websocket::close_code::normal);
    return times;
  } catch (const std::exception& e) {
    return Errorf("WebSocket echo: {}", e.what());
  }
}

// The socket uses `io`, so `io` must be declared first and is destroyed last.
struct RawStreamReader::Connection {
  asio::io_context io;
  tcp::socket socket{io};
  asio::streambuf buffer;
};

RawStreamReader::RawStreamReader() = default;

RawStreamReader::~RawStreamReader() { Stop(); }

Expected<void> RawStreamReader::Start(std::uint16_t port, std::string path, DataHandler onData) {
  connection_ = std::make_unique<Connection>();
  auto& socket = connection_->socket;
  auto& buffer = connection_->buffer;
  try {
    socket.connect(loopback(port));
    // HTTP/1.0: the simulator ends the answer by closing, so the body is
    // the event lines as written, without chunk framing.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    asio::read_until(socket, buffer, "\r\n\r\n");
  } catch (const std::exception& e) {
    return Errorf("event stream {}: {}", path, e.what());
  }
  const auto head = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto headEnd = head.find("\r\n\r\n");
  if (!head.starts_with("HTTP/1.0 200") && !head.starts_with("HTTP/1.1 200"))
    return Errorf("event stream {}: {}", path, head.substr(0, head.find('\r')));
  // read_until may have fetched events along with the head; removing just the head leaves them for
  // the thread.
  buffer.consume(headEnd + 4);
  // The references point into *connection_, which must therefore outlive this thread. onData runs
  // on this thread, and its view is valid until the consume below.
  thread_ = std::thread([&socket, &buffer, onData = std::move(onData)] {
    constexpr std::string_view kData = "data: ";
    boost::system::error_code error;
    for (;;) {
      const std::size_t length = asio::read_until(socket, buffer, '\n', error);
      if (error) return;
      // `length` counts the newline: "data: x\n" is 8 bytes, the line is 7, and onData gets "x".
      const std::string_view line(static_cast<const char*>(buffer.data().data()), length - 1);
      if (line.starts_with(kData)) onData(line.substr(kData.size()));
      buffer.consume(length);
    }
  });
  return {};
}

// The order matters: the shutdown wakes a blocked read, the join waits for the thread to leave,
// and then the connection it refers to can go. A second call finds nothing left to do.
void RawStreamReader::Stop() {
  if (connection_) ::shutdown(connection_->socket.native_handle(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  connection_.reset();
}

}  // namespace dravik::bench

#include "tests/common/http/test_server.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/context.hpp"
#include "common/no_throw.hpp"

namespace dravik::http::testing {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct TestServer::State {
  State(asio::io_context& io, const std::string& address, std::shared_ptr<ssl::context> tls)
      : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)),
        tls(std::move(tls)),
        ctx(Context::Background(io.get_executor())) {}

  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> tls;
  Context::Ptr ctx;
  Behaviour behaviour = Behaviour::answer;
  std::function<std::string(const ReceivedRequest&)> respond = [](const ReceivedRequest&) {
    return RawAnswer(200, "");
  };
  std::vector<ReceivedRequest> requests;
  int connections = 0;
  int open = 0;
};

namespace {

ReceivedRequest parseHead(std::string head) {
  ReceivedRequest request;
  std::size_t at = head.find("\r\n");
  const std::string line = head.substr(0, at);
  const auto space = line.find(' ');
  request.method = line.substr(0, space);
  request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
  for (at += 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    if (end == at) break;
    const std::string field = head.substr(at, end - at);
    const auto colon = field.find(':');
    const auto value = field.find_first_not_of(' ', colon + 1);
    request.headers.push_back({field.substr(0, colon), value == std::string::npos ? "" : field.substr(value)});
    at = end + 2;
  }
  request.head = std::move(head);
  return request;
}

// Reads the next request of the connection; `buffer` keeps what came after it.
template <class Stream>
asio::awaitable<std::optional<ReceivedRequest>> readRequest(Stream& stream, std::string& buffer) {
  auto [headError, headEnd] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", kNoThrow);
  if (headError) co_return std::nullopt;
  ReceivedRequest request = parseHead(buffer.substr(0, headEnd));
  buffer.erase(0, headEnd);
  std::size_t length = 0;
  for (const auto& [name, value] : request.headers)
    if (boost::algorithm::iequals(name, "Content-Length")) length = std::stoul(value);
  if (buffer.size() < length) {
    auto [bodyError, read] = co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                                       asio::transfer_exactly(length - buffer.size()), kNoThrow);
    if (bodyError) co_return std::nullopt;
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  co_return request;
}

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<TestServer::State> state, Stream& stream) {
  if (state->behaviour == Behaviour::neverRead) {
    co_await state->ctx->Wait();
    co_return;
  }
  std::string buffer;
  for (int served = 0;; ++served) {
    auto request = co_await readRequest(stream, buffer);
    if (!request) co_return;
    if (served > 0 && state->behaviour == Behaviour::closeOnSecondRequest) co_return;
    state->requests.push_back(*request);
    if (state->behaviour == Behaviour::neverAnswer) {
      co_await state->ctx->Wait();
      co_return;
    }
    const std::string answer = state->respond(*request);
    auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(answer), kNoThrow);
    if (writeError) co_return;
    switch (state->behaviour) {
      case Behaviour::answerThenHold: co_await state->ctx->Wait(); co_return;
      case Behaviour::keepAlive:
      case Behaviour::closeOnSecondRequest: continue;
      default: co_return;
    }
  }
}

asio::awaitable<void> connection(std::shared_ptr<TestServer::State> state, tcp::socket socket) {
  if (!state->tls) {
    co_await serve(state, socket);
    co_return;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), *state->tls);
  auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
  if (handshakeError) co_return;
  co_await serve(state, stream);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<TestServer::State> state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(kNoThrow);
    if (error) co_return;
    ++state->connections;
    ++state->open;
    state->ctx->Spawn(connection(state, std::move(socket)), [state](std::exception_ptr) { --state->open; });
  }
}

}  // namespace

std::string RawAnswer(unsigned status, std::string_view body, const Fields& headers) {
  std::string text = fmt::format("HTTP/1.1 {} Status {}\r\n", status, status);
  for (const auto& [name, value] : headers) text += fmt::format("{}: {}\r\n", name, value);
  text += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  text += body;
  return text;
}

TestServer::TestServer(asio::io_context& io, std::string address, std::shared_ptr<ssl::context> tls)
    : state_(std::make_shared<State>(io, address, std::move(tls))) {
  state_->ctx->Spawn(acceptLoop(state_), [](std::exception_ptr) {});
}

TestServer::~TestServer() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  state_->ctx->Cancel();
}

std::uint16_t TestServer::Port() const { return state_->acceptor.local_endpoint().port(); }

std::string TestServer::URL(std::string_view path) const {
  const auto address = state_->acceptor.local_endpoint().address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return fmt::format("{}://{}:{}{}", state_->tls ? "https" : "http", host, Port(), path);
}

void TestServer::Respond(std::function<std::string(const ReceivedRequest&)> respond) {
  state_->respond = std::move(respond);
}
void TestServer::SetBehaviour(Behaviour behaviour) { state_->behaviour = behaviour; }
const std::vector<ReceivedRequest>& TestServer::Requests() const { return state_->requests; }
int TestServer::Connections() const { return state_->connections; }
int TestServer::OpenConnections() const { return state_->open; }

}  // namespace dravik::http::testing

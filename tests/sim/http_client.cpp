/*
 * Blocks the caller while Asio and Beast run one HTTP exchange on a private io_context, and turns
 * failures into Error values. Fetch runs a single coroutine that connects, writes and reads the
 * whole answer, and picks up the outcome from FetchState. StreamReader keeps its connection in
 * Impl: Open stops after the header, then ReadLine pulls body chunks into `pending` and cuts lines
 * out of it. The io_context makes progress only inside these calls, so a read begun in one
 * ReadLine may finish in a later one.
 */
#include "http_client.hpp"

#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/no_throw.hpp"

namespace dravik::sim::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

http::request<http::string_body> makeRequest(const HttpCall& call) {
  http::request<http::string_body> request;
  request.method_string(call.method);
  request.target(call.target);
  request.version(call.version);
  request.set(http::field::host, call.host);
  request.body() = call.body;
  // prepare_payload adds the Content-Length header. With an empty body it is skipped, so even a
  // POST then goes out without that header.
  if (!call.body.empty()) request.prepare_payload();
  return request;
}

asio::awaitable<error_code> connect(tcp::socket& socket, const HttpCall& call) {
  error_code error;
  // Parses a numeric IPv4 or IPv6 address and does no name lookup, so a host such as "localhost"
  // ends in an error here.
  const auto address = asio::ip::make_address(call.host, error);
  if (error) co_return error;
  auto [connectError] = co_await socket.async_connect({address, call.port}, kNoThrow);
  co_return connectError;
}

// The coroutine fills one of the two before it returns. If both are still empty, it never
// finished, which Fetch reports as the time limit.
struct FetchState {
  std::optional<HttpAnswer> answer;
  std::string failure;
};

asio::awaitable<void> fetch(const HttpCall& call, FetchState& state) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto error = co_await connect(socket, call)) {
    state.failure = "connect: " + error.message();
    co_return;
  }
  auto request = makeRequest(call);
  auto [writeError, written] = co_await http::async_write(socket, request, kNoThrow);
  if (writeError) {
    state.failure = "write: " + writeError.message();
    co_return;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast limits the size of a response body by default. Lifting the limit lets very large answers
  // be read whole.
  parser.body_limit(boost::none);
  auto [readError, read] = co_await http::async_read(socket, buffer, parser, kNoThrow);
  if (readError) {
    state.failure = "read: " + readError.message();
    co_return;
  }
  const auto& response = parser.get();
  state.answer = HttpAnswer{response.result_int(), std::string(response[http::field::content_type]), response.body()};
}

}  // namespace

Expected<HttpAnswer> Fetch(const HttpCall& call) {
  asio::io_context io;
  FetchState state;
  asio::co_spawn(io, fetch(call, state), asio::detached);
  // Returns early once the coroutine ends, since no work is left then. If the limit comes first,
  // the suspended coroutine is destroyed together with `io`, which also closes its socket.
  io.run_for(call.limit);
  if (state.answer) return *state.answer;
  if (!state.failure.empty()) return Error(state.failure);
  return Error("time limit passed");
}

// Lives on the heap and is never moved, because the socket refers to `io` and a read in progress
// holds `this` and writes into `chunk`. `io` comes first so that it outlives the socket.
struct StreamReader::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::array<char, 4096> chunk{};
  std::string pending;  // body bytes not yet returned as lines
  bool reading = false;
  bool ended = false;
  std::string failure;

  // Runs the I/O until `done` or the limit; false when the limit passed.
  template <class Done>
  bool runUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      // An io_context that has run out of work stays stopped, and without a restart the next run
      // would return 0 at once.
      io.restart();
      // Zero means that the deadline passed or that no work is left, so `done` is asked one last
      // time.
      if (io.run_one_until(deadline) == 0) return done();
    }
    return true;
  }

  // Starts a read and returns at once; the handler runs later, inside runUntil. The caller must
  // check `reading` first, since two reads at a time would share `chunk` and the parser.
  void readMore() {
    // The parser moves these two fields on as it fills the chunk, so they must be set again before
    // each read.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    reading = true;
    http::async_read_some(socket, buffer, parser, [this](error_code error, std::size_t) {
      reading = false;
      // After the read, `size` holds the space left over: with 4000 of 4096 bytes still free, 96
      // bytes have arrived.
      pending.append(chunk.data(), chunk.size() - parser.get().body().size);
      // This error only says that the chunk is full. The stream goes on, and ReadLine starts the
      // next read if it needs more.
      if (error == http::error::need_buffer) return;
      // A regular end is stored as a failure text too, so that ReadLine has an error to return
      // once `pending` is used up.
      if (error || parser.is_done()) {
        ended = true;
        failure = error ? error.message() : "end of stream";
      }
    });
  }
};

StreamReader::StreamReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamReader::~StreamReader() = default;

Expected<std::unique_ptr<StreamReader>> StreamReader::Open(const HttpCall& call) {
  auto impl = std::make_unique<Impl>();
  impl->parser.body_limit(boost::none);
  bool opened = false;
  std::string failure;
  auto open = [&]() -> asio::awaitable<void> {
    if (auto error = co_await connect(impl->socket, call)) {
      failure = "connect: " + error.message();
      co_return;
    }
    auto request = makeRequest(call);
    auto [writeError, written] = co_await http::async_write(impl->socket, request, kNoThrow);
    if (writeError) {
      failure = "write: " + writeError.message();
      co_return;
    }
    // Body bytes that arrive along with the header stay in `buffer`, so the later reads must go on
    // with the same buffer and parser.
    auto [readError, read] = co_await http::async_read_header(impl->socket, impl->buffer, impl->parser, kNoThrow);
    if (readError) {
      failure = "read header: " + readError.message();
      co_return;
    }
    opened = true;
  };
  asio::co_spawn(impl->io, open, asio::detached);
  if (!impl->runUntil([&] { return opened || !failure.empty(); }, call.limit)) return Error("time limit passed");
  if (!opened) return Error(failure);
  return std::make_unique<StreamReader>(std::move(impl));
}

unsigned StreamReader::Status() const { return impl_->parser.get().result_int(); }
bool StreamReader::Chunked() const { return impl_->parser.chunked(); }

Expected<std::string> StreamReader::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looks at the received bytes first, so complete lines are still handed out after the stream
    // has ended.
    if (const auto end = impl_->pending.find('\n'); end != std::string::npos) {
      std::string line = impl_->pending.substr(0, end);
      impl_->pending.erase(0, end + 1);
      return line;
    }
    if (impl_->ended) {
      if (impl_->pending.empty()) return Error(impl_->failure);
      return std::exchange(impl_->pending, {});  // the last line, without a line feed
    }
    // A call that ran into its limit leaves its read in progress. The next call waits for that one
    // instead of starting another.
    if (!impl_->reading) impl_->readMore();
    // Worked out anew in each round, so the limit covers the whole call and not each single read.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !impl_->runUntil([&] { return !impl_->reading; }, left)) return Error("time limit passed");
  }
}

}  // namespace dravik::sim::testing

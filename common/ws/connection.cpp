// The one translation unit that holds Beast's WebSocket: keep it that way, it
// is among the slowest files of the project to compile.
#include "common/ws/connection.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/bounded.hpp"
#include "common/http/byte_stream.hpp"
#include "common/http/header_syntax.hpp"
#include "common/http/tls.hpp"
#include "common/http/url.hpp"
#include "common/no_throw.hpp"

namespace dravik::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kDialCancelled = "websocket: dial cancelled";
constexpr std::string_view kReadCancelled = "websocket: read cancelled";
// After Close, Beast's write side may stay locked by the close it was told to
// abandon, so later writes must not reach it.
constexpr std::string_view kCloseSent = "websocket: close sent";
// Control frames carry at most 125 bytes; a close frame spends two on the code.
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;
// A client frame header with a 7-bit length, and the mask key.
constexpr std::size_t kSmallFrameOverhead = 2 + 4;

// Bytes of held writes kept at most; a message that would pass it goes out at
// once with what is held.
constexpr std::size_t kMaxHeldBytes = 64 * 1024;

// The transport under the WebSocket stream. It reports each completed write,
// which is how Close learns that its close frame has left without waiting for
// the peer's answer; its teardown closes the socket at once instead of waiting
// for the peer to close first, so a misbehaving peer cannot hold a read open.
//
// While writes are held, their bytes are kept and each write completes at
// once; the next write that is not held sends them ahead of its own bytes in
// one network write (and one TLS record). A burst of small messages then
// costs one system call instead of one each.
class Transport {
 public:
  using executor_type = http::ByteStream::executor_type;
  using next_layer_type = http::ByteStream;

  explicit Transport(http::ByteStream next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  http::ByteStream& next_layer() noexcept { return next_; }
  const http::ByteStream& next_layer() const noexcept { return next_; }

  void ObserveWrites(std::function<void(std::size_t)> observer) { onWritten_ = std::move(observer); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  void HoldWrites(bool hold) { hold_ = hold; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    enum class step { start, held, flushed, written };
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, now = step::start, size = std::size_t{0}](auto& self, error_code ec = {},
                                                                  std::size_t written = 0) mutable {
          switch (now) {
            case step::start:
              size = asio::buffer_size(buffers);
              if (held_.empty() && (!hold_ || size > kMaxHeldBytes)) {
                now = step::written;
                next_.async_write_some(buffers, std::move(self));
                return;
              }
              if (held_.size() + size > kMaxHeldBytes) hold_ = false;
              for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                const asio::const_buffer buffer(*it);
                held_.append(static_cast<const char*>(buffer.data()), buffer.size());
              }
              if (hold_) {
                now = step::held;
                asio::post(next_.get_executor(), std::move(self));
                return;
              }
              now = step::flushed;
              asio::async_write(next_, asio::buffer(held_), std::move(self));
              return;
            case step::held: self.complete(error_code(), size); return;
            case step::flushed:
              held_.clear();
              if (onWritten_) onWritten_(written);
              self.complete(ec, ec ? 0 : size);
              return;
            case step::written:
              if (onWritten_) onWritten_(written);
              self.complete(ec, written);
              return;
          }
        },
        token, next_);
  }

 private:
  http::ByteStream next_;
  std::function<void(std::size_t)> onWritten_;
  bool hold_ = false;
  std::string held_;
};

template <class Handler>
void async_teardown(beast::role_type, Transport& transport, Handler&& handler) {
  error_code ignored;
  beast::get_lowest_layer(transport).close(ignored);
  asio::post(transport.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code()));
}

// Names of the close codes as the peer's tooling prints them.
std::string_view closeCodeName(std::uint16_t code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}

std::string closeText(std::uint16_t code, std::string_view reason) {
  return fmt::format("websocket: close {}{}: {}", code, closeCodeName(code), reason);
}

// At most `limit` bytes of `text`, never ending inside a UTF-8 sequence.
std::string truncateUTF8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  using Stream = websocket::stream<Transport>;

  Session(Context::Ptr ctx, const DialOptions& options, http::ByteStream stream)
      : ctx_(std::move(ctx)), ws_(std::move(stream)), maxMessageSize_(options.maxMessageSize) {
    ws_.auto_fragment(false);
    // The limit is applied while reading, so that a message above it can be
    // skipped instead of failing the connection.
    ws_.read_message_max(0);
    websocket::permessage_deflate deflate;
    deflate.client_enable = options.offerCompression;
    // Compressing each message on its own keeps no window per connection in
    // memory, and it is the offer servers of this protocol are used to.
    deflate.client_no_context_takeover = true;
    deflate.server_no_context_takeover = true;
    // The fastest level: on the device's CPU the higher levels cost several
    // times the work for a few per cent less on the wire, and every event
    // and reply pays it. Below the threshold deflate rarely saves a byte.
    deflate.compLevel = 1;
    deflate.msg_size_threshold = 256;
    ws_.set_option(deflate);
    ws_.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.insert(name, value);
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && onPong_) onPong_(std::string_view(payload.data(), payload.size()));
    });
  }

  // The write watch must not outlive the session by its timer's wait.
  ~Session() override { writeWatch_->timer.cancel(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Stream& WebSocket() { return ws_; }

  asio::awaitable<Expected<void>> WriteText(std::string_view text, Duration deadline, bool moreFollows) override {
    auto self = this->shared_from_this();
    if (closing_) co_return Error(std::string(kCloseSent));
    ws_.next_layer().HoldWrites(moreFollows);
    auto written = co_await bounded(sendText(text), deadline, "write");
    ws_.next_layer().HoldWrites(false);
    co_return written;
  }

  asio::awaitable<Expected<void>> Ping(std::string payload, Duration deadline) override {
    auto self = this->shared_from_this();
    if (closing_) co_return Error(std::string(kCloseSent));
    if (payload.size() > kMaxControlPayload) co_return Error("websocket: invalid control frame");
    co_return co_await bounded(sendPing(std::move(payload)), deadline, "ping");
  }

  asio::awaitable<void> Close(std::uint16_t code, std::string reason, Duration deadline) override {
    auto self = this->shared_from_this();
    if (!closing_ && ws_.is_open()) {
      closing_ = true;
      try {
        co_await sendClose(code, truncateUTF8(std::move(reason), kMaxCloseReason), deadline);
      } catch (const boost::system::system_error&) {
        // Cancelled by the caller: the socket is closed below all the same.
      }
      ws_.next_layer().ObserveWrites(nullptr);
    }
    CloseSocket();
  }

  void CloseSocket() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    writeWatch_->timer.cancel();
  }

  asio::awaitable<Expected<Message>> Read() override {
    auto self = this->shared_from_this();
    // The read runs on a task of its own: when the deadline passes it stays
    // pending, so the stream can still send a close frame, which a cancelled
    // read would forbid. It ends once the close is done or the socket closed.
    if (!pendingRead_) pendingRead_ = startRead();
    const auto read = pendingRead_;
    // One timer wakes this wait, without a coroutine per cause: the read's
    // end, the context's end and a moved deadline cancel it, and it runs out
    // at the deadline.
    auto& wake = read->wake;
    std::optional<Context::TimerWatch> contextWatch;
    if (ctx_ && !ctx_->Done()) contextWatch.emplace(ctx_->WatchTimer(wake));
    try {
      while (!read->result) {
        if (ctx_ && ctx_->Done()) break;
        if (readDeadline_ <= Clock::now()) co_return Error("websocket: read: i/o timeout");
        wake.expires_at(readDeadline_);
        co_await wake.async_wait(kNoThrow);
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) break;
      }
    } catch (const boost::system::system_error&) {
      // Cancelled by the caller before the wait began.
    }
    if (!read->result) {
      CloseSocket();
      co_return Error(std::string(kReadCancelled));
    }
    pendingRead_.reset();
    auto [ec, message] = std::move(*read->result);
    if (!ec) co_return std::move(message);
    CloseSocket();
    co_return readFailure(ec);
  }

  void SetReadDeadline(Duration fromNow) override {
    const auto now = Clock::now();
    moveReadDeadline(fromNow >= Clock::time_point::max() - now ? Clock::time_point::max() : now + fromNow);
  }

  void PostponeReadDeadline(Duration by) override {
    moveReadDeadline(by >= Clock::time_point::max() - readDeadline_ ? Clock::time_point::max() : readDeadline_ + by);
  }

  void SetPongHandler(std::function<void(std::string_view)> handler) override { onPong_ = std::move(handler); }

  std::optional<CloseFrame> ReceivedClose() const override { return received_; }

 private:
  struct pendingReadState {
    explicit pendingReadState(const asio::any_io_executor& executor) : wake(executor, Clock::time_point::max()) {}
    std::optional<std::pair<error_code, Message>> result;
    asio::steady_timer wake;  // wakes the Read that waits: cancelled once `result` is set
  };

  std::shared_ptr<pendingReadState> startRead() {
    auto state = std::make_shared<pendingReadState>(ws_.get_executor());
    asio::co_spawn(
        ws_.get_executor(),
        [](std::shared_ptr<Session> self, std::shared_ptr<pendingReadState> state) -> asio::awaitable<void> {
          state->result = co_await self->readMessage();
          state->wake.cancel();
        }(this->shared_from_this(), state),
        asio::detached);
    return state;
  }

  // A read under way waits for the deadline it was given: it is woken to
  // wait for the new one.
  void moveReadDeadline(Clock::time_point deadline) {
    readDeadline_ = deadline;
    if (pendingRead_) pendingRead_->wake.cancel();
  }

  asio::awaitable<error_code> sendText(std::string_view text) {
    ws_.text(true);
    auto [ec, written] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kNoThrow);
    co_return ec;
  }

  asio::awaitable<error_code> sendPing(std::string payload) {
    const websocket::ping_data data(payload.data(), payload.size());
    auto [ec] = co_await ws_.async_ping(data, kNoThrow);
    co_return ec;
  }

  // One whole message, read in pieces so that one above the limit is
  // dropped as it arrives instead of being held in memory.
  asio::awaitable<std::pair<error_code, Message>> readMessage() {
    constexpr std::size_t kPiece = 64 * 1024;
    beast::flat_buffer buffer;
    std::size_t total = 0;
    do {
      auto [ec, size] = co_await ws_.async_read_some(buffer, kPiece, kNoThrow);
      if (ec) co_return std::pair{ec, Message{}};
      total += size;
      if (total > maxMessageSize_) buffer.clear();
    } while (!ws_.is_message_done());
    Message message{ws_.got_text(), {}, {}};
    if (total > maxMessageSize_) {
      message.droppedSize = total;
    } else {
      message.payload = beast::buffers_to_string(buffer.data());
    }
    co_return std::pair{error_code{}, std::move(message)};
  }

  // A write cut short leaves a frame half sent, so the connection is closed
  // when the deadline passes first.
  asio::awaitable<Expected<void>> bounded(asio::awaitable<error_code> send, Duration deadline, std::string_view what) {
    const auto now = Clock::now();
    writeWatch_->due = deadline >= Clock::time_point::max() - now ? Clock::time_point::max() : now + deadline;
    writeWatch_->writing = true;
    writeWatch_->timedOut = false;
    if (!writeWatch_->watching) {
      writeWatch_->watching = true;
      asio::co_spawn(ws_.get_executor(), watchWrites(writeWatch_, this->weak_from_this()), asio::detached);
    }
    error_code ec;
    try {
      ec = co_await std::move(send);
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    writeWatch_->writing = false;
    if (writeWatch_->timedOut) co_return Errorf("websocket: {}: i/o timeout", what);
    if (!ec) co_return Expected<void>();
    CloseSocket();
    if (ec == websocket::error::closed) co_return Error(std::string(kCloseSent));
    co_return Errorf("websocket: {}: {}", what, ec.message());
  }

  // One timer watches every write of the session. It is armed for the write
  // under way and, when it fires, looks at the write under way then: a timer
  // and a wait group per write would cost more than sending a small message.
  struct writeWatch {
    explicit writeWatch(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    Clock::time_point due;
    bool writing = false;
    bool watching = false;
    bool timedOut = false;
  };

  // Ends when no write is under way, or when the timer is cancelled: the
  // socket was closed or the session is gone.
  static asio::awaitable<void> watchWrites(std::shared_ptr<writeWatch> watch, std::weak_ptr<Session> session) {
    while (watch->writing) {
      if (Clock::now() >= watch->due) {
        if (auto self = session.lock()) {
          watch->timedOut = true;
          self->CloseSocket();
        }
        break;
      }
      watch->timer.expires_at(watch->due);
      auto [cancelled] = co_await watch->timer.async_wait(kNoThrow);
      if (cancelled) break;
    }
    watch->watching = false;
  }

  // Completes once the close frame has been written, or the deadline passed.
  // A reader may hold the stream's read side meanwhile; Beast's close would
  // wait for it and for the peer's answer, so it is cut short here instead.
  asio::awaitable<void> sendClose(std::uint16_t code, std::string reason, Duration deadline) {
    const std::size_t frameSize = kSmallFrameOverhead + (code == 0 ? 0 : 2 + reason.size());
    const auto executor = ws_.get_executor();
    asio::steady_timer sent(executor, Clock::time_point::max());
    std::size_t written = 0;
    ws_.next_layer().ObserveWrites([&sent, &written, frameSize](std::size_t size) {
      written += size;
      if (written >= frameSize) sent.cancel();
    });
    asio::steady_timer limit(executor, deadline);
    websocket::close_reason frame;
    frame.code = code;
    frame.reason.assign(reason.data(), reason.size());
    co_await (ws_.async_close(frame, kNoThrow) || sent.async_wait(kNoThrow) || limit.async_wait(kNoThrow));
  }

  Error readFailure(const error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      // A close frame without a code reads as 1005, as the standard names it.
      CloseFrame frame{reason.code == websocket::close_code::none ? std::uint16_t{1005} : reason.code,
                       std::string(reason.reason.data(), reason.reason.size())};
      Error error(closeText(frame.code, frame.reason));
      received_ = std::move(frame);
      return error;
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      return Error(closeText(1006, "unexpected EOF"));
    return Errorf("websocket: read: {}", ec.message());
  }

  Context::Ptr ctx_;
  Stream ws_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  std::function<void(std::string_view)> onPong_;
  std::optional<CloseFrame> received_;
  const std::size_t maxMessageSize_;
  bool closing_ = false;
  std::shared_ptr<pendingReadState> pendingRead_;
  std::shared_ptr<writeWatch> writeWatch_ = std::make_shared<writeWatch>(ws_.get_executor());
};

using Outcome = std::variant<std::shared_ptr<Connection>, DialError>;

DialError noAnswer(Error error) { return DialError{std::move(error), 0, std::string()}; }

// A caller's headers can neither break the request nor stand in for the
// handshake's own, which stay the stream's.
Expected<void> checkHeaders(const http::Fields& headers) {
  constexpr std::array<std::string_view, 6> kHandshakeHeaders = {
      "Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"};
  for (const auto& [name, value] : headers) {
    if (!http::IsToken(name)) return Errorf("websocket: invalid header field name \"{}\"", name);
    if (!http::IsFieldValue(value)) return Errorf("websocket: invalid header field value for \"{}\"", name);
    for (const auto handshake : kHandshakeHeaders)
      if (boost::algorithm::iequals(name, handshake))
        return Errorf("websocket: duplicate header not allowed: {}", name);
  }
  return {};
}

// ws and wss URLs are taken apart like their http and https counterparts,
// except for the query: it is sent byte for byte as the caller wrote it, as
// long as it cannot break the request line.
Expected<http::Target> parseURL(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return Error("websocket: malformed ws or wss URL");
  const std::string_view scheme = url.substr(0, separator);
  std::string equivalent;
  if (boost::algorithm::iequals(scheme, "ws")) {
    equivalent = "http";
  } else if (boost::algorithm::iequals(scheme, "wss")) {
    equivalent = "https";
  } else {
    return Error("websocket: malformed ws or wss URL");
  }
  std::string_view rest = url.substr(separator, url.find('#') - separator);
  std::string_view query;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question);
    rest = rest.substr(0, question);
  }
  const bool printable = std::all_of(query.begin(), query.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (!printable) return Error("websocket: invalid character in URL query");
  equivalent += rest;
  auto target = http::ParseURL(equivalent);
  if (!target) return Errorf("websocket: {}", target.error().Message());
  target->requestTarget += query;
  return target;
}

// Why the connection for a dial could not be opened.
Error connectFailure(const http::ConnectError& failed, const http::Target& target) {
  using Step = http::ConnectError::Step;
  if (failed.error == asio::error::operation_aborted) return Error(std::string(kDialCancelled));
  switch (failed.step) {
    case Step::lookup: return Errorf("dial tcp: lookup {}: {}", target.host, failed.error.message());
    case Step::connect: return Errorf("dial tcp {}:{}: {}", target.host, target.port, failed.error.message());
    case Step::tlsName:
    case Step::tlsHandshake: break;
  }
  if (auto known = http::KnownTLSFailure(failed, target)) return Error(std::move(*known));
  return Errorf("tls: handshake: {}", failed.error.message());
}

asio::awaitable<Outcome> upgrade(std::shared_ptr<Session> session, const http::Target& target) {
  websocket::response_type response;
  // Beast fills the answer in only once it has read it whole.
  response.result(0);
  auto [ec] =
      co_await session->WebSocket().async_handshake(response, target.hostHeader, target.requestTarget, kNoThrow);
  if (!ec) co_return std::shared_ptr<Connection>(std::move(session));
  if (ec == asio::error::operation_aborted) co_return noAnswer(Error(std::string(kDialCancelled)));
  if (response.result_int() == 0) co_return noAnswer(Errorf("websocket: handshake: {}", ec.message()));
  co_return DialError{Error("websocket: bad handshake"), response.result_int(), std::move(response.body())};
}

asio::awaitable<Outcome> open(Context::Ptr ctx, http::Target target, std::shared_ptr<ssl::context> tls,
                              DialOptions options) {
  auto connected = co_await http::Connect(target, std::move(tls));
  if (const auto* failed = std::get_if<http::ConnectError>(&connected))
    co_return noAnswer(connectFailure(*failed, target));
  auto session = std::make_shared<Session>(std::move(ctx), options, std::move(std::get<http::ByteStream>(connected)));
  co_return co_await upgrade(std::move(session), target);
}

}  // namespace

asio::awaitable<Outcome> Connection::Dial(Context::Ptr ctx, std::string url, DialOptions options) {
  auto target = parseURL(url);
  if (!target) co_return noAnswer(target.error());
  if (auto checked = checkHeaders(options.headers); !checked) co_return noAnswer(checked.error());
  auto tls = options.tls;
  if (target->secure && !tls) {
    auto system = http::SystemTLSContext();
    if (!system) co_return noAnswer(system.error());
    tls = *system;
  }
  if (ctx && ctx->Done()) co_return noAnswer(Error(std::string(kDialCancelled)));

  try {
    const auto timeLimit = options.timeLimit;
    auto outcome =
        co_await RunBounded(open(ctx, std::move(*target), std::move(tls), std::move(options)), ctx, timeLimit);
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    if (std::get<1>(outcome) == Stop::cancelled) co_return noAnswer(Error(std::string(kDialCancelled)));
    co_return noAnswer(Errorf("websocket: dial: time limit of {} ms exceeded", timeLimit->count()));
  } catch (const boost::system::system_error& e) {
    // The calling coroutine was cancelled between two steps.
    if (e.code() == asio::error::operation_aborted) co_return noAnswer(Error(std::string(kDialCancelled)));
    co_return noAnswer(Errorf("websocket: dial: {}", e.code().message()));
  }
}

}  // namespace dravik::ws

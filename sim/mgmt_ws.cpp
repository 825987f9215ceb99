#include "sim/mgmt_ws.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/no_throw.hpp"

namespace dravik::sim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bulk API answers carry whole topologies: several megabytes for a big mesh.
constexpr std::uint64_t kMaxMessage = std::uint64_t{64} << 20;
constexpr std::chrono::seconds kHandshakeLimit{30};
constexpr std::string_view kServerName = "mgmtsim";
constexpr unsigned char kPongHeader = 0x8a;  // final frame, opcode pong, server frames unmasked

// The layer under the WebSocket stream, where the server's faults are played.
//
// Beast answers every ping it reads with a pong of its own and offers no
// switch for it; to play a server that stopped answering pings while still
// reading everything else, the pong frames Beast writes are recognised byte
// for byte here and reported as written without reaching the peer.
//
// A stalled server reads nothing more. Beast always has a read under way, so
// a stall cannot simply stop issuing reads: what that read brings once the
// stall began is held back, never handed to Beast, until Release() fails it.
class FaultLayer {
 public:
  using executor_type = ByteStream::executor_type;
  using next_layer_type = ByteStream;

  explicit FaultLayer(ByteStream& next) : next_(&next), held_(next.get_executor()) {
    held_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  executor_type get_executor() noexcept { return next_->get_executor(); }
  ByteStream& next_layer() { return *next_; }
  const ByteStream& next_layer() const { return *next_; }

  // The pong answering this ping payload is not sent.
  void Swallow(std::string_view pingPayload) {
    std::string frame;
    frame += static_cast<char>(kPongHeader);
    frame += static_cast<char>(pingPayload.size());  // control payloads are at most 125 bytes
    frame += pingPayload;
    swallowed_.push_back(std::move(frame));
  }

  void Stall() { stalled_ = true; }
  // A held read, and any read after it, fails at once: the session is going
  // and nothing else would end its reader.
  void Release() { held_.expires_at(std::chrono::steady_clock::time_point::min()); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (stalled_) {
            hold(std::move(handler));
            return;
          }
          auto executor = asio::get_associated_executor(handler, get_executor());
          auto slot = asio::get_associated_cancellation_slot(handler);
          next_->async_read_some(
              buffers, asio::bind_cancellation_slot(
                           slot, asio::bind_executor(executor, [this, handler = std::move(handler)](
                                                                   error_code error, std::size_t size) mutable {
                             // The peer's leaving goes unseen too; a cancelled read is the
                             // server's own doing and ends as such.
                             if (stalled_ && error != asio::error::operation_aborted) {
                               hold(std::move(handler));
                               return;
                             }
                             std::move(handler)(error, size);
                           })));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (takeSwallowed(buffers)) {
            const std::size_t size = asio::buffer_size(buffers);
            asio::post(get_executor(), asio::append(std::move(handler), error_code{}, size));
            return;
          }
          next_->async_write_some(buffers, std::move(handler));
        },
        token, buffers);
  }

 private:
  // The wait belongs to the I/O context like any other operation, so a
  // context torn down with a read still held frees it; and it takes the
  // read's cancellation, so the simulator's stop ends a held read too.
  template <class Handler>
  void hold(Handler handler) {
    auto executor = asio::get_associated_executor(handler, get_executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    held_.async_wait(asio::bind_cancellation_slot(
        slot, asio::bind_executor(executor, [handler = std::move(handler)](error_code) mutable {
          std::move(handler)(asio::error::operation_aborted, std::size_t{0});
        })));
  }

  template <class Buffers>
  bool takeSwallowed(const Buffers& buffers) {
    if (swallowed_.empty() || asio::buffer_size(buffers) != swallowed_.front().size()) return false;
    std::string bytes(swallowed_.front().size(), '\0');
    asio::buffer_copy(asio::buffer(bytes), buffers);
    if (bytes != swallowed_.front()) return false;
    swallowed_.pop_front();
    return true;
  }

  ByteStream* next_;
  std::deque<std::string> swallowed_;
  bool stalled_ = false;
  asio::steady_timer held_;
};

template <class Handler>
void async_teardown(beast::role_type role, FaultLayer& layer, Handler&& handler) {
  async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

class WsConnection final : public SessionControl {
 public:
  WsConnection(ByteStream& stream, std::shared_ptr<MgmtState> state)
      : ws_(stream), wake_(ws_.get_executor()), state_(std::move(state)) {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  asio::awaitable<void> Run(std::weak_ptr<SessionControl> self, UpgradeRequest request, RecordedRequest upgrade);

  void Send(std::string text) override {
    if (closing_) return;
    queue_.push_back({std::move(text), std::nullopt});
    wake_.cancel();
  }

  void Close(std::uint16_t code, std::string reason) override {
    if (closing_) return;
    closing_ = true;
    queue_.push_back({{}, CloseFrame{code, std::move(reason)}});
    wake_.cancel();
  }

  void Drop() override {
    if (ended_) return;
    closing_ = true;
    byServer_ = true;
    queue_.clear();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    ws_.next_layer().Release();
  }

  void StopAnsweringPings() override { answerPings_ = false; }
  void StopReading() override { ws_.next_layer().Stall(); }

 private:
  struct Outgoing {
    std::string text;
    std::optional<CloseFrame> close;
  };

  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> writeQueue();

  websocket::stream<FaultLayer> ws_;
  // Cancelled to tell the writer that the queue has something or the
  // session has ended.
  asio::steady_timer wake_;
  std::shared_ptr<MgmtState> state_;
  std::shared_ptr<MgmtSession> session_;
  std::deque<Outgoing> queue_;
  bool answerPings_ = true;
  bool closing_ = false;  // a close was queued or the connection dropped: no more sends
  bool byServer_ = false;
  bool closeInFlight_ = false;
  bool ended_ = false;
  error_code readError_;
};

asio::awaitable<void> WsConnection::Run(std::weak_ptr<SessionControl> self, UpgradeRequest request,
                                        RecordedRequest upgrade) {
  websocket::permessage_deflate deflate;
  deflate.server_enable = true;
  ws_.set_option(deflate);
  ws_.set_option(websocket::stream_base::timeout{kHandshakeLimit, websocket::stream_base::none(), false});
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, kServerName); }));
  ws_.read_message_max(kMaxMessage);
  auto [acceptError] = co_await ws_.async_accept(request, kNoThrow);
  if (acceptError) co_return;

  session_ = state_->OpenSession(std::move(upgrade), ws_.get_executor(), std::move(self));
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::ping) return;
    if (!answerPings_) ws_.next_layer().Swallow(payload);
    ReceivedPing ping{std::string(payload), std::chrono::steady_clock::now()};
    state_->Observer().Pinged(*session_, ping);
    session_->RecordPing(std::move(ping));
  });
  state_->Observer().Opened(*session_);

  co_await (readLoop() && writeLoop());

  SessionEnd end;
  // Set only by a close frame received, in whichever operation read it.
  if (const auto& reason = ws_.reason(); reason.code != websocket::close_code::none) {
    end.agentClose =
        CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
  }
  end.byServer = byServer_ || state_->Stopping();
  end.error = readError_.message();
  state_->Observer().Ended(*session_, end);
  session_->RecordEnd(std::move(end));
}

asio::awaitable<void> WsConnection::readLoop() {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await ws_.async_read(buffer, kNoThrow);
    if (error) {
      readError_ = error;
      break;
    }
    const auto arrived = std::chrono::steady_clock::now();
    auto message = session_->Number(beast::buffers_to_string(buffer.data()), arrived);
    buffer.consume(buffer.size());
    state_->Observer().Received(*session_, message);
    session_->Record(std::move(message));
  }
  ended_ = true;
  closing_ = true;
  queue_.clear();
  ws_.next_layer().Release();
  // Whatever ended the session, the connection goes with it; a close of the
  // server's own ends reading at once and still waits for the agent's answer.
  if (!closeInFlight_) {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }
  wake_.cancel();
}

// However the writer ends (the server's close sent, the connection broken,
// the simulator stopping), a stalled reader is let go with it.
asio::awaitable<void> WsConnection::writeLoop() {
  co_await writeQueue();
  ws_.next_layer().Release();
}

asio::awaitable<void> WsConnection::writeQueue() {
  for (;;) {
    if (ended_) co_return;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (queue_.empty()) {
      co_await wake_.async_wait(kNoThrow);
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      continue;
    }
    Outgoing next = std::move(queue_.front());
    queue_.pop_front();
    if (next.close) {
      byServer_ = true;
      websocket::close_reason reason;
      reason.code = next.close->code;
      const auto& text = next.close->reason;
      reason.reason.assign(text.data(), std::min(text.size(), reason.reason.max_size()));
      closeInFlight_ = true;
      co_await ws_.async_close(reason, kNoThrow);
      error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
      co_return;
    }
    ws_.text(true);
    auto [error, size] = co_await ws_.async_write(asio::buffer(next.text), kNoThrow);
    if (error) co_return;
    state_->Observer().Sent(*session_, next.text);
  }
}

}  // namespace

asio::awaitable<void> ServeWebSocket(ByteStream& stream, UpgradeRequest request, RecordedRequest upgrade,
                                     std::shared_ptr<MgmtState> state) {
  auto connection = std::make_shared<WsConnection>(stream, std::move(state));
  co_await connection->Run(connection, std::move(request), std::move(upgrade));
}

}  // namespace dravik::sim

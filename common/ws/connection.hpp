// The agent's WebSocket client connection to the management server.
//
//   auto dialed = co_await ws::Connection::Dial(ctx, "wss://host/ws?x=1", options);
//   if (!dialed) ... dialed.error().status / .body say what the server answered
//   auto& conn = *dialed.value();
//   co_await conn.WriteText(text, 10s);
//
// One reader and one writer at a time: Read runs only on the reader's task;
// WriteText, Ping and Close must be serialised by the caller (the session
// holds one lock around them).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/client.hpp"

namespace boost::asio::ssl {
class context;
}

namespace dravik::ws {

using Duration = std::chrono::steady_clock::duration;

inline constexpr std::size_t kDefaultMaxMessageSize = std::size_t{16} * 1024 * 1024;

struct DialOptions {
  http::Fields headers;  // added to the upgrade request, in this order
  // Whom wss connections trust; none means the system's default roots. The
  // peer's chain and host name are always verified.
  std::shared_ptr<boost::asio::ssl::context> tls;
  bool offerCompression = true;  // permessage-deflate
  // Largest incoming message; a larger one is read to its end and dropped,
  // and the connection goes on.
  std::size_t maxMessageSize = kDefaultMaxMessageSize;
  // For connect and both handshakes; none means until `ctx` ends.
  std::optional<std::chrono::milliseconds> timeLimit;
};

// Why a dial failed. `status` is 0 when no HTTP answer was received; `body`
// holds the answer's body, or the error that prevented reading it.
struct DialError {
  Error error;
  unsigned status = 0;
  Expected<std::string> body = std::string();
};

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// Close codes the agent sends or tells apart. 1006 is never sent: it stands
// for a connection that ended without a close frame.
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseAbnormal = 1006;

struct Message {
  bool text = true;  // false for a binary message
  std::string payload;
  // The size of a message above the limit, whose payload was dropped.
  std::optional<std::size_t> droppedSize;
};

class Connection {
 public:
  virtual ~Connection() = default;

  static boost::asio::awaitable<std::variant<std::shared_ptr<Connection>, DialError>> Dial(Context::Ptr ctx,
                                                                                           std::string url,
                                                                                           DialOptions options);

  // Each write fails when it has not completed within `deadline`; a write
  // that failed leaves the connection unusable (the reader notices). With
  // `moreFollows` the caller writes again at once: the message may be held
  // and go out with the next write's bytes, and its write then succeeds as
  // one into the socket's buffer does, before the bytes have left.
  virtual boost::asio::awaitable<Expected<void>> WriteText(std::string_view text, Duration deadline,
                                                           bool moreFollows = false) = 0;
  virtual boost::asio::awaitable<Expected<void>> Ping(std::string payload, Duration deadline) = 0;
  // Sends a close frame with `code` and `reason`, without waiting for the
  // peer's answer, then closes the network connection. Never fails.
  virtual boost::asio::awaitable<void> Close(std::uint16_t code, std::string reason, Duration deadline) = 0;
  // Closes the network connection at once: a pending Read fails.
  virtual void CloseSocket() = 0;

  // Reads the next data message (or reports one dropped for its size). Pings are answered with their payload while
  // a read is pending; pongs go to the pong handler. Fails when the read
  // deadline passes, the connection breaks, or the peer closes (then
  // ReceivedClose() tells the frame).
  virtual boost::asio::awaitable<Expected<Message>> Read() = 0;
  virtual void SetReadDeadline(Duration fromNow) = 0;
  // Moves the read deadline later by `by`: for time the reader spent not
  // reading, which says nothing of the peer.
  virtual void PostponeReadDeadline(Duration by) = 0;
  // Runs on the reader's task, with each pong's payload.
  virtual void SetPongHandler(std::function<void(std::string_view)> handler) = 0;
  virtual std::optional<CloseFrame> ReceivedClose() const = 0;
};

}  // namespace dravik::ws

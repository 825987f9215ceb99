// One WebSocket session of the management-server simulator as tests see it:
// what the agent sent (upgrade request, messages, pings, its close) and the
// server's moves (send, close, drop, deafness to pings, a stall). Records are
// written on the simulator's thread and read from any thread; every wait is
// bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace dravik::sim {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// An HTTP request as received: discovery requests and WebSocket upgrades.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;     // in the order received
  std::chrono::steady_clock::time_point arrived;

  // The first header named `name`, in any letter case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct ReceivedMessage {
  std::size_t index = 0;  // 0 for the session's first message
  std::string text;
  std::chrono::steady_clock::time_point arrived;
};

struct ReceivedPing {
  std::string payload;
  std::chrono::steady_clock::time_point arrived;
};

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// How a session ended.
struct SessionEnd {
  // The close frame the agent sent, on its own or in answer to Close().
  std::optional<CloseFrame> agentClose;
  bool byServer = false;  // Close(), Drop() or the simulator's Stop() began it
  std::string error;      // how reading ended, as text
};

// The "msgType" of a JSON message; none for anything else.
std::optional<unsigned> MsgTypeOf(std::string_view text);

using MessagePredicate = std::function<bool(const ReceivedMessage&)>;
// Matches messages whose "msgType" is `type`.
MessagePredicate MsgTypeIs(unsigned type);

// The server's side of a session, carried out on the simulator's thread.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close(std::uint16_t code, std::string reason) = 0;
  virtual void Drop() = 0;
  virtual void StopAnsweringPings() = 0;
  virtual void StopReading() = 0;
};

class MgmtSession {
 public:
  MgmtSession(std::size_t index, RecordedRequest upgrade, bool recordMessages, boost::asio::any_io_executor executor,
              std::weak_ptr<SessionControl> control);
  MgmtSession(const MgmtSession&) = delete;
  MgmtSession& operator=(const MgmtSession&) = delete;

  std::size_t Index() const { return index_; }  // 0 for the simulator's first session
  const RecordedRequest& Upgrade() const { return upgrade_; }

  // Server moves; each returns at once and acts on the simulator's thread, in
  // the order called. Moves after the session ended do nothing.
  void Send(std::string text);
  // A close frame with `code` and `reason`, after the texts sent before it.
  void Close(std::uint16_t code, std::string reason);
  // Closes the TCP connection at once, without a close frame.
  void Drop();
  // From now on the agent's pings are recorded but get no pong. Messages
  // and the agent's close are still read and recorded.
  void StopAnsweringPings();
  // A stalled server: from now on nothing more is read, so pings get no
  // pong, messages and the agent's close are not seen, not even its leaving,
  // and once the socket's buffers are full the agent's writes stop. Sends go
  // out still, a close frame too, but the session ends only by Drop() or the
  // simulator's Stop().
  void StopReading();

  // Records. Messages are kept only when the simulator records them
  // (MgmtSimOptions::recordMessages); they are counted in any case.
  std::vector<ReceivedMessage> Messages() const;
  std::size_t MessageCount() const;
  std::vector<ReceivedPing> Pings() const;
  std::optional<SessionEnd> End() const;

  // The first recorded message from index `from` on that matches.
  std::optional<ReceivedMessage> WaitMessage(const MessagePredicate& match, std::chrono::milliseconds limit,
                                             std::size_t from = 0) const;
  bool WaitMessageCount(std::size_t count, std::chrono::milliseconds limit) const;
  bool WaitPings(std::size_t count, std::chrono::milliseconds limit) const;
  std::optional<SessionEnd> WaitEnd(std::chrono::milliseconds limit) const;

  // Recording, on the simulator's thread. A message is numbered first, shown
  // to the observer, then recorded: waiters see it after the observer did.
  ReceivedMessage Number(std::string text, std::chrono::steady_clock::time_point arrived);
  void Record(ReceivedMessage message);
  void RecordPing(ReceivedPing ping);
  void RecordEnd(SessionEnd end);

 private:
  const std::size_t index_;
  const RecordedRequest upgrade_;
  const bool recordMessages_;
  boost::asio::any_io_executor executor_;
  std::weak_ptr<SessionControl> control_;
  std::size_t numbered_ = 0;  // the simulator's thread only

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedMessage> messages_;
  std::size_t messageCount_ = 0;
  std::vector<ReceivedPing> pings_;
  std::optional<SessionEnd> end_;
};

}  // namespace dravik::sim

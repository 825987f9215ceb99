/*
 * Carries a session's traffic between two sides: callers on other threads, who give orders and
 * wait for records, and the simulator's thread, which carries out the orders and writes the
 * records. Orders travel as tasks on the executor and reach the connection through a weak pointer,
 * so they fade away once it is gone. Records are guarded by mutex_, and each new one wakes the
 * waiters on changed_, who then test their own condition again.
 */
#include "sim/mgmt_session.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/dispatch.hpp>
#include <boost/json/parse.hpp>

namespace dravik::sim {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  // Texts of different length are unequal. The characters are taken as unsigned because tolower()
  // is undefined for negative values.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& header : headers)
    if (sameLetters(header.name, name)) return header.value;
  return std::nullopt;
}

std::optional<unsigned> MsgTypeOf(std::string_view text) {
  boost::system::error_code error;
  const json::value value = json::parse(text, error);
  if (error || !value.is_object()) return std::nullopt;
  const json::value* type = value.as_object().if_contains("msgType");
  if (!type) return std::nullopt;
  // Boost.JSON holds a parsed 5 as a signed integer and uses the unsigned kind only for numbers
  // too large for that, so both kinds are checked. 65535 is accepted; 65536, -1, 5.0 and "5" give
  // none.
  if (type->is_uint64() && type->get_uint64() <= 0xffff) return static_cast<unsigned>(type->get_uint64());
  if (type->is_int64() && type->get_int64() >= 0 && type->get_int64() <= 0xffff)
    return static_cast<unsigned>(type->get_int64());
  return std::nullopt;
}

MessagePredicate MsgTypeIs(unsigned type) {
  // An empty optional never equals a number, so texts without a usable type do not match. The text
  // is parsed anew at each test.
  return [type](const ReceivedMessage& message) { return MsgTypeOf(message.text) == type; };
}

MgmtSession::MgmtSession(std::size_t index, RecordedRequest upgrade, bool recordMessages,
                         asio::any_io_executor executor, std::weak_ptr<SessionControl> control)
    : index_(index),
      upgrade_(std::move(upgrade)),
      recordMessages_(recordMessages),
      executor_(std::move(executor)),
      control_(std::move(control)) {}

void MgmtSession::Send(std::string text) {
  if (control_.expired()) return;  // ended, perhaps with the simulator and its executor
  // The task holds the weak pointer and not `this`, so it may outlive this object. It locks again
  // because the session can end between queueing and running.
  asio::dispatch(executor_, [control = control_, text = std::move(text)]() mutable {
    if (auto alive = control.lock()) alive->Send(std::move(text));
  });
}

void MgmtSession::Close(std::uint16_t code, std::string reason) {
  if (control_.expired()) return;  // ended, perhaps with the simulator and its executor
  asio::dispatch(executor_, [control = control_, code, reason = std::move(reason)]() mutable {
    if (auto alive = control.lock()) alive->Close(code, std::move(reason));
  });
}

void MgmtSession::Drop() {
  if (control_.expired()) return;  // ended, perhaps with the simulator and its executor
  asio::dispatch(executor_, [control = control_] {
    if (auto alive = control.lock()) alive->Drop();
  });
}

void MgmtSession::StopAnsweringPings() {
  if (control_.expired()) return;  // ended, perhaps with the simulator and its executor
  asio::dispatch(executor_, [control = control_] {
    if (auto alive = control.lock()) alive->StopAnsweringPings();
  });
}

void MgmtSession::StopReading() {
  if (control_.expired()) return;  // ended, perhaps with the simulator and its executor
  asio::dispatch(executor_, [control = control_] {
    if (auto alive = control.lock()) alive->StopReading();
  });
}

std::vector<ReceivedMessage> MgmtSession::Messages() const {
  // Returns a copy, since a later Record() may move the vector's storage.
  std::lock_guard lock(mutex_);
  return messages_;
}

std::size_t MgmtSession::MessageCount() const {
  std::lock_guard lock(mutex_);
  return messageCount_;
}

std::vector<ReceivedPing> MgmtSession::Pings() const {
  std::lock_guard lock(mutex_);
  return pings_;
}

std::optional<SessionEnd> MgmtSession::End() const {
  std::lock_guard lock(mutex_);
  return end_;
}

std::optional<ReceivedMessage> MgmtSession::WaitMessage(const MessagePredicate& match, std::chrono::milliseconds limit,
                                                        std::size_t from) const {
  // `match` runs with mutex_ held, so it must not call this session's locking methods, which would
  // deadlock. If three messages fail to match, `from` becomes 3 and the next wake-up looks only at
  // newer ones; a `from` of 10 stays 10. With recording off nothing is ever found and the wait
  // lasts the full limit.
  std::unique_lock lock(mutex_);
  std::optional<ReceivedMessage> found;
  changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < messages_.size(); ++i) {
      if (match(messages_[i])) {
        found = messages_[i];
        return true;
      }
    }
    // Scanned messages need not be looked at again.
    from = std::max(from, messages_.size());
    return false;
  });
  return found;
}

bool MgmtSession::WaitMessageCount(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts from the session's start, so it returns at once if enough messages came earlier. On
  // timeout the result is the condition's last value.
  return changed_.wait_for(lock, limit, [&] { return messageCount_ >= count; });
}

bool MgmtSession::WaitPings(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return pings_.size() >= count; });
}

std::optional<SessionEnd> MgmtSession::WaitEnd(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return end_.has_value(); });
  return end_;
}

ReceivedMessage MgmtSession::Number(std::string text, std::chrono::steady_clock::time_point arrived) {
  // Needs no lock because only the simulator's thread numbers messages. The first gets 0.
  return ReceivedMessage{numbered_++, std::move(text), arrived};
}

void MgmtSession::Record(ReceivedMessage message) {
  std::lock_guard lock(mutex_);
  ++messageCount_;
  if (recordMessages_) messages_.push_back(std::move(message));
  // Waiters with different conditions share changed_, so all are woken; waking one could pick a
  // waiter whose condition is still false.
  changed_.notify_all();
}

void MgmtSession::RecordPing(ReceivedPing ping) {
  std::lock_guard lock(mutex_);
  pings_.push_back(std::move(ping));
  changed_.notify_all();
}

void MgmtSession::RecordEnd(SessionEnd end) {
  std::lock_guard lock(mutex_);
  // The first end recorded stays; a later call cannot overwrite it.
  if (!end_) end_ = std::move(end);
  changed_.notify_all();
}

}  // namespace dravik::sim

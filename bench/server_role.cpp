/*
 * Answers the agent's messages on the thread that delivers them, and hands results to the
 * benchmark's thread through state guarded by mutex_. Received() sorts messages by msgType: a 100
 * is answered with a 400 and a 108, a 408 marks the agent claimed, 451 and 751 are call results,
 * 650 is an event, and other types go to keep(). RunCalls() and ExpectEvents() open a run by
 * filling calls_ or events_; while those are empty, matching messages are dropped.
 */
#include "bench/server_role.hpp"

#include <algorithm>
#include <ctime>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "bench/figures.hpp"
#include "bench/json_members.hpp"
#include "bench/rpc_call.hpp"

namespace dravik::bench {
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

void ServerRole::Received(sim::MgmtSession& session, const sim::ReceivedMessage& message) {
  boost::system::error_code error;
  const auto value = json::parse(message.text, error);
  if (error) return;
  const auto type = Integer(Member(value, "msgType"));
  if (!type) return;
  switch (*type) {
    case 100:
      session.Send(fmt::format(R"({{"msgType":400,"qzsTime":{}}})", std::time(nullptr)));
      session.Send(R"({"msgType":108,"accountId":"bench"})");
      break;
    case 408: {
      std::lock_guard lock(mutex_);
      claimed_ = true;
      changed_.notify_all();
      break;
    }
    case 451:
    case 751: answered(session, message, value, *type == 751); break;
    case 650: eventArrived(message, value); break;
    default: keep(static_cast<unsigned>(*type), message); break;
  }
}

bool ServerRole::WaitClaimed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return claimed_; });
}

CallRun ServerRole::RunCalls(sim::MgmtSession& session, std::size_t count, std::size_t inFlight,
                             std::chrono::milliseconds limit) {
  // Held until the wait below, so an answer that comes early blocks in answered() and the whole
  // first window goes out before an answer can trigger a send. With count 200 and inFlight 8, ids
  // 0 to 7 go out here, the first 192 answers each send one more, and the last 8 send nothing.
  std::unique_lock lock(mutex_);
  calls_.emplace();
  calls_->total = count;
  calls_->sent.assign(count, Clock::time_point{});
  calls_->run.latencies.reserve(count);
  calls_->first = Clock::now();
  while (calls_->next < std::min(count, inFlight)) send(session, calls_->next++);
  changed_.wait_for(lock, limit, [&] { return calls_->run.answered == count; });
  CallRun run = std::move(calls_->run);
  run.complete = run.answered == count;
  run.seconds = Seconds(calls_->last - calls_->first);
  // After a timeout, answers still under way find no run and are dropped.
  calls_.reset();
  return run;
}

std::string ServerRole::SampleAnswer() const {
  std::lock_guard lock(mutex_);
  return sampleAnswer_;
}

// Call before the first push: eventArrived() ignores events until events_ is set.
void ServerRole::ExpectEvents(std::size_t count) {
  std::lock_guard lock(mutex_);
  events_.emplace();
  events_->delays.reserve(count);
  arrivals_.Reset();
}

// Needs an earlier ExpectEvents(), since events_ is dereferenced unchecked, and ends that run.
EventRun ServerRole::TakeEvents(Clock::time_point firstPush) {
  std::lock_guard lock(mutex_);
  EventRun run = std::move(*events_);
  run.seconds = Seconds(lastEvent_ - firstPush);
  events_.reset();
  return run;
}

void ServerRole::KeepReplies(std::vector<unsigned> types) {
  std::lock_guard lock(mutex_);
  keptTypes_ = std::move(types);
}

std::optional<KeptReply> ServerRole::WaitReply(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return !kept_.empty(); })) return std::nullopt;
  KeptReply reply = std::move(kept_.front());
  kept_.pop_front();
  return reply;
}

// The caller holds mutex_, which guards the send times.
void ServerRole::send(sim::MgmtSession& session, std::size_t id) {
  calls_->sent[id] = Clock::now();
  session.Send(CallText(id));
}

void ServerRole::answered(sim::MgmtSession& session, const sim::ReceivedMessage& message, const json::value& value,
                          bool failed) {
  std::lock_guard lock(mutex_);
  if (!calls_) return;
  auto& run = calls_->run;
  const json::value* data = Member(value, "data");
  const auto id = Integer(data ? Member(*data, "id") : nullptr);
  // Only ids below next have a send time to subtract. An answer with another id counts as failed
  // but still as answered, so the run can reach its total.
  if (id && *id >= 0 && static_cast<std::size_t>(*id) < calls_->next) {
    run.latencies.push_back(
        std::chrono::duration<double, std::micro>(message.arrived - calls_->sent[static_cast<std::size_t>(*id)])
            .count());
  } else {
    failed = true;
  }
  if (failed) ++run.failed;
  if (!failed && sampleAnswer_.empty()) sampleAnswer_ = message.text;
  ++run.answered;
  calls_->last = message.arrived;
  if (calls_->next < calls_->total) send(session, calls_->next++);
  if (run.answered == calls_->total) changed_.notify_all();
}

void ServerRole::eventArrived(const sim::ReceivedMessage& message, const json::value& value) {
  const json::value* data = Member(value, "data");
  const json::value* id = data ? Member(*data, "eId") : nullptr;
  const json::value* text = data ? Member(*data, "data") : nullptr;
  if (!id || !id->is_string() || id->get_string() != kEventId || !text || !text->is_string()) return;
  const auto stamp = ParseStamp(text->get_string());
  if (!stamp) return;
  std::lock_guard lock(mutex_);
  if (!events_) return;
  // Both times are steady-clock nanoseconds; dividing by 1e3 gives microseconds.
  events_->delays.push_back(static_cast<double>(SteadyNanos(message.arrived) - stamp->sentNs) / 1e3);
  ++events_->arrived;
  lastEvent_ = message.arrived;
  // Counted last, so whoever sees the arrival finds its delay already stored.
  arrivals_.Add();
}

void ServerRole::keep(unsigned type, const sim::ReceivedMessage& message) {
  std::lock_guard lock(mutex_);
  if (std::find(keptTypes_.begin(), keptTypes_.end(), type) == keptTypes_.end()) return;
  kept_.push_back({type, message.text, message.arrived});
  changed_.notify_all();
}

}  // namespace dravik::bench

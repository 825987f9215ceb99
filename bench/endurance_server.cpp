/*
 * Plays the server's side of each registration and tallies what the agent sends, by session and
 * type. Received replies before it takes the mutex, then counts the message and wakes the waiters,
 * whose conditions are checked again under the same mutex.
 */
#include "bench/endurance_server.hpp"

#include <ctime>

#include <fmt/format.h>

namespace dravik::bench {

void EnduranceServer::Received(sim::MgmtSession& session, const sim::ReceivedMessage& message) {
  const auto type = sim::MsgTypeOf(message.text);
  if (!type) return;
  if (*type == 100) {
    session.Send(fmt::format(R"({{"msgType":400,"qzsTime":{}}})", std::time(nullptr)));
    // A claim without an account is refused (708) and leaves the device
    // waiting for approval, as an unclaimed device stays.
    session.Send(claims_(session.Index())
                     ? fmt::format(R"({{"msgType":108,"accountId":"endurance-{}"}})", session.Index() % 3)
                     : std::string(R"({"msgType":108})"));
  }
  std::lock_guard lock(mutex_);
  ++counts_[session.Index()][*type];
  changed_.notify_all();
}

// The caller must hold mutex_. One 417 and no 717 give 1 for {417, 717}; an unknown session gives
// 0.
std::size_t EnduranceServer::countLocked(std::size_t session, std::initializer_list<unsigned> types) const {
  const auto found = counts_.find(session);
  if (found == counts_.end()) return 0;
  std::size_t total = 0;
  for (const unsigned type : types) {
    if (const auto count = found->second.find(type); count != found->second.end()) total += count->second;
  }
  return total;
}

std::size_t EnduranceServer::Count(std::size_t session, unsigned type) const {
  std::lock_guard lock(mutex_);
  return countLocked(session, {type});
}

bool EnduranceServer::WaitCount(std::size_t session, std::initializer_list<unsigned> types, std::size_t count,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Messages counted before the call satisfy the wait too, so a second 408 is awaited with a count
  // of 2.
  return changed_.wait_for(lock, limit, [&] { return countLocked(session, types) >= count; });
}

void EnduranceServer::Forget(std::size_t session) {
  std::lock_guard lock(mutex_);
  // Call this once the session has ended: a later message would start its counts anew.
  counts_.erase(session);
}

}  // namespace dravik::bench

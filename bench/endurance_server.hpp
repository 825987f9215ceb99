// The management server's part in the endurance run: it answers each
// registration at once on the simulator's thread (server time, then a claim
// or a refused claim) and counts, per session, the messages of each type
// the agent sent, so that the run can wait for answers without the
// simulator keeping every message of a thousand sessions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>

#include "sim/mgmt_observer.hpp"

namespace dravik::bench {

class EnduranceServer final : public sim::MgmtObserver {
 public:
  // `claims` tells by a session's index whether the server claims the
  // device in it (108 with an account) or refuses it (108 without one).
  explicit EnduranceServer(std::function<bool(std::size_t)> claims) : claims_(std::move(claims)) {}

  void Received(sim::MgmtSession& session, const sim::ReceivedMessage& message) override;

  std::size_t Count(std::size_t session, unsigned type) const;
  // Until the session holds `count` messages of one of `types` in all.
  bool WaitCount(std::size_t session, std::initializer_list<unsigned> types, std::size_t count,
                 std::chrono::milliseconds limit) const;
  // Drops a finished session's counts.
  void Forget(std::size_t session);

 private:
  std::size_t countLocked(std::size_t session, std::initializer_list<unsigned> types) const;

  const std::function<bool(std::size_t)> claims_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::size_t, std::map<unsigned, std::size_t>> counts_;
};

}  // namespace dravik::bench

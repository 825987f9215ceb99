// What the simulator's server and its callers share across threads: the
// scripts, the records and the sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "sim/mgmt_discovery.hpp"
#include "sim/mgmt_observer.hpp"
#include "sim/mgmt_session.hpp"

namespace dravik::sim {

class MgmtState {
 public:
  MgmtState(std::string serverId, bool recordMessages, std::shared_ptr<MgmtObserver> observer);

  const std::string& ServerId() const { return serverId_; }
  // Never null: an observer that does nothing stands in for none.
  MgmtObserver& Observer() const { return *observer_; }
  bool Stopping() const { return stopping_; }
  void SetStopping() { stopping_ = true; }

  void ScriptDiscovery(DiscoveryAnswer answer);
  // Records the request; the scripted answer, if one is left.
  std::optional<DiscoveryAnswer> TakeDiscovery(RecordedRequest request);
  std::vector<RecordedRequest> DiscoveryRequests() const;
  bool WaitDiscoveryRequests(std::size_t count, std::chrono::milliseconds limit) const;

  void RefuseHandshake(HandshakeRefusal refusal);
  // Records the request; the refusal, if one is scripted.
  std::optional<HandshakeRefusal> TakeHandshake(RecordedRequest request);
  std::vector<RecordedRequest> UpgradeRequests() const;

  std::shared_ptr<MgmtSession> OpenSession(RecordedRequest upgrade, boost::asio::any_io_executor executor,
                                           std::weak_ptr<SessionControl> control);
  std::shared_ptr<MgmtSession> WaitSession(std::chrono::milliseconds limit);
  std::vector<std::shared_ptr<MgmtSession>> Sessions() const;

 private:
  const std::string serverId_;
  const bool recordMessages_;
  const std::shared_ptr<MgmtObserver> observer_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<DiscoveryAnswer> discoveryScript_;
  std::vector<RecordedRequest> discoveries_;
  std::deque<HandshakeRefusal> refusals_;
  std::vector<RecordedRequest> upgrades_;
  std::vector<std::shared_ptr<MgmtSession>> sessions_;
  std::size_t handedOut_ = 0;
};

}  // namespace dravik::sim

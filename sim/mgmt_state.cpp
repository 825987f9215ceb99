/*
 * Holds the queues of scripted answers and the records of what arrived, all under one mutex. Test
 * threads fill the queues and wait on changed_; the server's thread takes from them as requests
 * come in and adds sessions. Records are only ever appended, so counts never fall and a position
 * stays valid.
 */
#include "sim/mgmt_state.hpp"

namespace dravik::sim {

MgmtState::MgmtState(std::string serverId, bool recordMessages, std::shared_ptr<MgmtObserver> observer)
    : serverId_(std::move(serverId)),
      recordMessages_(recordMessages),
      observer_(observer ? std::move(observer) : std::make_shared<MgmtObserver>()) {}

void MgmtState::ScriptDiscovery(DiscoveryAnswer answer) {
  std::lock_guard lock(mutex_);
  discoveryScript_.push_back(std::move(answer));
}

// Recording and taking happen under one lock, so answers go out in the order scripted, one per
// recorded request. Nothing left means the caller supplies the default.
std::optional<DiscoveryAnswer> MgmtState::TakeDiscovery(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  discoveries_.push_back(std::move(request));
  changed_.notify_all();
  if (discoveryScript_.empty()) return std::nullopt;
  auto answer = std::move(discoveryScript_.front());
  discoveryScript_.pop_front();
  return answer;
}

std::vector<RecordedRequest> MgmtState::DiscoveryRequests() const {
  std::lock_guard lock(mutex_);
  return discoveries_;
}

bool MgmtState::WaitDiscoveryRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return discoveries_.size() >= count; });
}

void MgmtState::RefuseHandshake(HandshakeRefusal refusal) {
  std::lock_guard lock(mutex_);
  refusals_.push_back(std::move(refusal));
}

// The request is recorded whether or not it is refused. Refusals are used up first in, first out.
std::optional<HandshakeRefusal> MgmtState::TakeHandshake(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  upgrades_.push_back(std::move(request));
  if (refusals_.empty()) return std::nullopt;
  auto refusal = std::move(refusals_.front());
  refusals_.pop_front();
  return refusal;
}

std::vector<RecordedRequest> MgmtState::UpgradeRequests() const {
  std::lock_guard lock(mutex_);
  return upgrades_;
}

std::shared_ptr<MgmtSession> MgmtState::OpenSession(RecordedRequest upgrade, boost::asio::any_io_executor executor,
                                                    std::weak_ptr<SessionControl> control) {
  std::lock_guard lock(mutex_);
  // The size before the append is the new session's index, so index and position in sessions_
  // agree, starting at 0.
  auto session = std::make_shared<MgmtSession>(sessions_.size(), std::move(upgrade), recordMessages_,
                                               std::move(executor), std::move(control));
  sessions_.push_back(session);
  changed_.notify_all();
  return session;
}

std::shared_ptr<MgmtSession> MgmtState::WaitSession(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return sessions_.size() > handedOut_; })) return nullptr;
  // handedOut_ counts sessions already given to callers: with two opened and one handed out, this
  // returns sessions_[1] and the counter becomes 2. The lock is held throughout, so two waiting
  // threads never get the same session. Ended sessions remain in the list and are handed out too.
  return sessions_[handedOut_++];
}

std::vector<std::shared_ptr<MgmtSession>> MgmtState::Sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

}  // namespace dravik::sim

// Hooks into the management-server simulator's traffic, called on the
// simulator's thread as things happen: the demo's scripted role and
// transcript, and benchmarks that count or answer messages at a high rate
// without the simulator keeping copies. A hook must not block; it may call
// the session's moves (Send, Close, ...), which then run after it returns.
// The session's records show a message, ping or end once its hook returned,
// so a test that waited for a record sees what the observer did with it.
#pragma once

#include <cstddef>
#include <string_view>

#include "sim/mgmt_session.hpp"

namespace dravik::sim {

class MgmtObserver {
 public:
  virtual ~MgmtObserver() = default;

  // A discovery request and the status answered (0 for raw and hang answers).
  virtual void Discovered(const RecordedRequest&, unsigned /*status*/) {}
  virtual void Opened(MgmtSession&) {}
  virtual void Received(MgmtSession&, const ReceivedMessage&) {}
  virtual void Pinged(MgmtSession&, const ReceivedPing&) {}
  // A text the server wrote, once written.
  virtual void Sent(MgmtSession&, std::string_view /*text*/) {}
  virtual void Ended(MgmtSession&, const SessionEnd&) {}
  // A file put to the server's store, by its path and size.
  virtual void FileStored(std::string_view /*path*/, std::size_t /*bytes*/) {}
};

}  // namespace dravik::sim

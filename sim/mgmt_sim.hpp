// A simulated management server for the agent's tests, benchmarks and the
// live demo: the onboarding service's discovery endpoint and the WebSocket
// endpoint it redirects to, on 127.0.0.1, plain HTTP and, given a
// certificate, TLS on the same port. It serves from a thread of its own, so
// the agent under test can run on the test's own I/O context. Every request
// and message is recorded; answers and server moves are scripted.
// sim/README.md shows the use.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "sim/mgmt_discovery.hpp"
#include "sim/mgmt_observer.hpp"
#include "sim/mgmt_session.hpp"

namespace dravik::sim {

struct MgmtSimOptions {
  std::uint16_t port = 0;  // 0: a free port, see Port()
  // PEM texts; with both, the port also speaks TLS (the first bytes of each
  // connection tell which).
  std::string tlsCert;
  std::string tlsKey;
  // The default discovery answer's cookie is "SRV=<serverId>".
  std::string serverId = "mgmtsim-1";
  // Off: messages are counted and shown to the observer, not kept.
  bool recordMessages = true;
  std::shared_ptr<MgmtObserver> observer;
};

class MgmtServer;
class MgmtState;

class MgmtSim {
 public:
  explicit MgmtSim(MgmtSimOptions options = {});
  ~MgmtSim();
  MgmtSim(const MgmtSim&) = delete;
  MgmtSim& operator=(const MgmtSim&) = delete;

  // Listens and serves from the simulator's thread.
  Expected<void> Start();
  // Closes the listener and every connection (sessions end without a close
  // frame) and ends the thread, within about two seconds. Safe to call twice.
  void Stop();

  std::uint16_t Port() const { return port_; }
  bool TLS() const;
  // "http://127.0.0.1:PORT", or https with TLS: the agent's management URL.
  std::string URL() const;

  // Discovery. Each request takes the next scripted answer; with none left
  // it gets the default: 302, "Set-Cookie: SRV=<serverId>; Path=/" and
  // "Location: <scheme>://127.0.0.1:PORT/ws", the scheme being that of the
  // request's connection.
  void ScriptDiscovery(DiscoveryAnswer answer);
  std::vector<RecordedRequest> DiscoveryRequests() const;
  bool WaitDiscoveryRequests(std::size_t count, std::chrono::milliseconds limit) const;

  // The next upgrade request is refused; each refusal serves one request.
  void RefuseHandshake(HandshakeRefusal refusal);
  // Every upgrade request, refused ones included.
  std::vector<RecordedRequest> UpgradeRequests() const;

  // The next session not handed out by an earlier call, in order of opening;
  // null when none opened within `limit`.
  std::shared_ptr<MgmtSession> WaitSession(std::chrono::milliseconds limit);
  std::vector<std::shared_ptr<MgmtSession>> Sessions() const;

 private:
  MgmtSimOptions options_;
  std::shared_ptr<MgmtState> state_;
  Context::Ptr ctx_;
  std::shared_ptr<MgmtServer> server_;
  std::uint16_t port_ = 0;
  std::optional<boost::asio::io_context> io_;
  std::thread thread_;
  std::future<void> threadDone_;
};

}  // namespace dravik::sim

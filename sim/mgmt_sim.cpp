/*
 * Runs the simulated server on a thread and I/O context of its own and passes scripting and
 * queries on to the shared MgmtState. Start() binds on the caller's thread, so a failure is
 * returned directly, and then hands the I/O context to the new thread. Stop() sends the shutdown
 * to that thread and waits for it; records stay readable afterwards because state_ outlives the
 * server.
 */
#include "sim/mgmt_sim.hpp"

#include <boost/asio/dispatch.hpp>
#include <fmt/format.h>

#include "sim/mgmt_server.hpp"
#include "sim/mgmt_state.hpp"

namespace dravik::sim {
namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kStopLimit{2};

}  // namespace

MgmtSim::MgmtSim(MgmtSimOptions options)
    : options_(std::move(options)),
      state_(std::make_shared<MgmtState>(options_.serverId, options_.recordMessages, options_.observer)) {}

MgmtSim::~MgmtSim() { Stop(); }

Expected<void> MgmtSim::Start() {
  // ctx_ stays set after Stop(), so an object runs only once. A failed Listen() leaves it null,
  // and Start() may be tried again.
  if (ctx_) return Error("the simulator was started already");
  io_.emplace();
  auto ctx = Context::Background(io_->get_executor());
  auto server = MgmtServer::Listen(ctx, options_.port, options_.tlsCert, options_.tlsKey, state_);
  if (!server) {
    io_.reset();
    return server.error();
  }
  ctx_ = std::move(ctx);
  server_ = std::move(*server);
  port_ = server_->Port();
  // Comes before the thread starts, because run() returns as soon as it has no work.
  server_->Accept();
  std::promise<void> done;
  threadDone_ = done.get_future();
  // std::thread has no join with a time limit; the promise gives Stop() something to wait on for a
  // limited time.
  thread_ = std::thread([this, done = std::move(done)]() mutable {
    io_->run();
    done.set_value();
  });
  return {};
}

void MgmtSim::Stop() {
  // Null before a successful Start() and again after the move below, which makes a second call
  // harmless.
  if (!server_) return;
  state_->SetStopping();
  // Close() walks the server's unlocked socket list, so it has to run on the simulator's thread.
  asio::dispatch(io_->get_executor(), [server = std::move(server_), ctx = ctx_] {
    server->Close();
    ctx->Cancel();
  });
  // Every connection ends once its socket is closed; a stuck one is cut off.
  if (threadDone_.wait_for(kStopLimit) != std::future_status::ready) io_->stop();
  thread_.join();
}

bool MgmtSim::TLS() const { return !options_.tlsCert.empty(); }

std::string MgmtSim::URL() const { return fmt::format("{}://127.0.0.1:{}", TLS() ? "https" : "http", port_); }

void MgmtSim::ScriptDiscovery(DiscoveryAnswer answer) { state_->ScriptDiscovery(std::move(answer)); }

std::vector<RecordedRequest> MgmtSim::DiscoveryRequests() const { return state_->DiscoveryRequests(); }

bool MgmtSim::WaitDiscoveryRequests(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->WaitDiscoveryRequests(count, limit);
}

void MgmtSim::RefuseHandshake(HandshakeRefusal refusal) { state_->RefuseHandshake(std::move(refusal)); }

std::vector<RecordedRequest> MgmtSim::UpgradeRequests() const { return state_->UpgradeRequests(); }

std::shared_ptr<MgmtSession> MgmtSim::WaitSession(std::chrono::milliseconds limit) {
  return state_->WaitSession(limit);
}

std::vector<std::shared_ptr<MgmtSession>> MgmtSim::Sessions() const { return state_->Sessions(); }

}  // namespace dravik::sim

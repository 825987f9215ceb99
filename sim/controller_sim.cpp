/*
 * Owns the simulator's life: it prepares the directory and the mesh, serves them on the caller's
 * executor or on a thread of its own, and shuts everything down again. The state sits behind a
 * shared pointer that queued work copies, so such work can run after this object is gone. Scripted
 * changes first alter the controller, which returns the events, and these are then posted to the
 * executor for the hub. Errors met in the constructor are held back until Start returns them.
 */
#include "sim/controller_sim.hpp"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "sim/event_source.hpp"
#include "sim/http_server.hpp"
#include "sim/sim_state.hpp"

namespace dravik::sim {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::seconds kStopLimit{2};

Expected<std::filesystem::path> makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The text has to be a modifiable string because mkdtemp
  // replaces the X characters in place, which makes it the real path returned below.
  std::string pattern = fmt::format("{}/ctlrsim-XXXXXX", base && *base ? base : "/tmp");
  if (!mkdtemp(pattern.data())) return Errorf("create a directory like {}: {}", pattern, std::strerror(errno));
  return std::filesystem::path(pattern);
}

}  // namespace

ControllerSim::ControllerSim(SimOptions options) : options_(std::move(options)) {
  if (options_.fieldDiagDir.empty()) {
    if (auto dir = makeTempDir()) {
      options_.fieldDiagDir = *dir;
      // Set only for a directory made here, so the destructor does not delete one the caller
      // supplied.
      ownsFieldDiagDir_ = true;
    } else {
      setupError_ = dir.error();
    }
  } else {
    std::error_code error;
    std::filesystem::create_directories(options_.fieldDiagDir, error);
    if (error) setupError_ = Errorf("create {}: {}", options_.fieldDiagDir.string(), error.message());
  }
  // Built after the directory is settled, because the state receives its path here. A node count
  // of 0 becomes 1, since the controller's answers and random events need a node to pick.
  state_ = std::make_shared<SimState>(Mesh::Generate(options_.nodes == 0 ? 1 : options_.nodes, options_.seed),
                                      options_.seed, options_.fieldDiagPolls, options_.fieldDiagDir);
}

ControllerSim::~ControllerSim() {
  Stop();
  if (thread_.joinable()) thread_.join();
  // Removal waits until the simulator's own thread has ended, so that thread cannot be using the
  // files. A failure is ignored because a destructor has no way to report it.
  if (ownsFieldDiagDir_) {
    std::error_code ignored;
    std::filesystem::remove_all(options_.fieldDiagDir, ignored);
  }
}

Expected<void> ControllerSim::Start(asio::any_io_executor executor) {
  if (setupError_) return *setupError_;
  if (ctx_) return Error("the simulator was started already");
  auto ctx = Context::Background(executor);
  auto server = HttpServer::Listen(ctx, options_.port, state_);
  // No member has been set up to this point, so a failed listen leaves the simulator unstarted and
  // Start can be called again.
  if (!server) return server.error();
  executor_ = std::move(executor);
  ctx_ = std::move(ctx);
  server_ = std::move(*server);
  // Asked from the server, because an option of 0 leaves the choice of port to the system.
  port_ = server_->Port();
  server_->Accept();
  if (options_.eventRate > 0)
    ctx_->Spawn(GenerateEvents(state_, ctx_, options_.eventRate, options_.seed), [](std::exception_ptr) {});
  return {};
}

Expected<void> ControllerSim::RunInBackground() {
  if (ctx_) return Error("the simulator was started already");
  ownContext_.emplace();
  // The work must be queued before the thread starts, since run() returns at once when it has
  // none. On failure Start has not stored the executor, so the context behind it can be dropped.
  if (auto started = Start(ownContext_->get_executor()); !started) {
    ownContext_.reset();
    return started;
  }
  // The future lets Stop wait with a time limit, which joining a thread does not offer.
  std::promise<void> done;
  threadDone_ = done.get_future();
  thread_ = std::thread([this, done = std::move(done)]() mutable {
    ownContext_->run();
    done.set_value();
  });
  return {};
}

void ControllerSim::Stop() {
  // Empty before a start and after a stop, because the pointer is moved away below; this makes a
  // second call do nothing.
  if (!server_) return;
  // Closing runs on the executor, where the connections live. The handler holds the server, state
  // and context itself and does not use this object, which may be destroyed before a caller's
  // executor gets to it.
  asio::dispatch(executor_, [server = std::move(server_), state = state_, ctx = ctx_] {
    server->Close();
    state->hub.CloseAll();
    ctx->Cancel();
  });
  // With a caller's executor there is no thread to wait for, so the closing may still be pending
  // on return.
  if (!thread_.joinable()) return;
  // Every connection ends once its socket is closed; a stuck one is cut off.
  if (threadDone_.wait_for(kStopLimit) != std::future_status::ready) ownContext_->stop();
  thread_.join();
}

// Shows port 0 until a start has succeeded.
std::string ControllerSim::URL() const { return fmt::format("http://127.0.0.1:{}", Port()); }

Mesh ControllerSim::Topology() const { return state_->controller.MeshCopy(); }
std::vector<Image> ControllerSim::Images() const { return state_->controller.Images(); }
const std::filesystem::path& ControllerSim::FieldDiagDir() const { return options_.fieldDiagDir; }

void ControllerSim::ScriptPath(std::string path, Fault fault) { state_->faults.Set(std::move(path), std::move(fault)); }
void ControllerSim::ClearFault(std::string_view path) { state_->faults.Clear(path); }
void ControllerSim::ClearFaults() { state_->faults.ClearAll(); }

std::vector<LoggedRequest> ControllerSim::Requests() const { return state_->log.Entries(); }
std::size_t ControllerSim::RequestCount(std::string_view path) const { return state_->log.Count(path); }
void ControllerSim::ClearRequests() { state_->log.Clear(); }

std::size_t ControllerSim::Listeners(Stream stream) const { return state_->hub.Listeners(stream); }

bool ControllerSim::SetNodeStatus(std::string_view mac, std::uint8_t status) {
  auto events = state_->controller.SetNodeStatus(mac, status);
  // A known node yields at least its own status event, so an empty list can only mean an unknown
  // MAC. The link and site versions below rely on the same rule.
  if (events.empty()) return false;
  publish(std::move(events));
  return true;
}

bool ControllerSim::SetLinkAlive(std::string_view linkName, bool alive) {
  auto events = state_->controller.SetLinkAlive(linkName, alive);
  if (events.empty()) return false;
  publish(std::move(events));
  return true;
}

bool ControllerSim::EditSite(std::string_view siteName, const Location& location) {
  auto events = state_->controller.EditSite(siteName, location);
  if (events.empty()) return false;
  publish(std::move(events));
  return true;
}

// Goes to the stream alone: the controller's state stays as it was, so getTopology does not show
// what a pushed event claims.
void ControllerSim::PushEvent(Stream stream, std::string_view id, std::string_view data) {
  publish({MakeEvent(stream, id, data)});
}

void ControllerSim::PushRaw(Stream stream, std::string text) { publish({Event{stream, std::move(text)}}); }

// Nobody listens before the server runs: events of an unstarted simulator
// are dropped like those of a stream without listeners.
void ControllerSim::publish(std::vector<Event> events) {
  if (!executor_) return;
  // The hub's listener lists have no lock, so publishing is left to the executor. One handler
  // takes the whole batch, which keeps a node's event ahead of those of its links.
  asio::post(executor_, [state = state_, events = std::move(events)] {
    for (const auto& event : events) state->hub.Publish(event);
  });
}

}  // namespace dravik::sim

// A simulated E2E controller API service for tests, demos and benchmarks:
// a generated mesh served over HTTP on the loopback addresses, with event
// streams, scripted events and scripted faults. sim/README.md tells the paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "sim/controller.hpp"
#include "sim/event.hpp"
#include "sim/fault.hpp"
#include "sim/mesh.hpp"
#include "sim/request_log.hpp"

namespace dravik::sim {

struct SimOptions {
  std::size_t nodes = 10;
  std::uint64_t seed = 1;
  std::uint16_t port = 0;              // 0: a free port, see Port()
  double eventRate = 0;                // random events per second on the streams; 0: scripted events only
  unsigned fieldDiagPolls = 3;         // download-status polls until a field-diagnostics file is ready
  std::filesystem::path fieldDiagDir;  // empty: a temporary directory, removed with the simulator
};

class HttpServer;
struct SimState;

class ControllerSim {
 public:
  // Generates the mesh; serving starts with Start() or RunInBackground().
  explicit ControllerSim(SimOptions options = {});
  ~ControllerSim();
  ControllerSim(const ControllerSim&) = delete;
  ControllerSim& operator=(const ControllerSim&) = delete;

  // Serves on `executor`, which the caller runs. Call it before running the
  // executor or on its thread.
  Expected<void> Start(boost::asio::any_io_executor executor);
  // Serves from a thread of the simulator's own.
  Expected<void> RunInBackground();
  // Closes the listening sockets and every connection, and ends the event
  // generator. With RunInBackground() it returns when the thread has ended
  // (within about two seconds); with Start() the closing runs on the
  // caller's executor. Safe to call twice.
  void Stop();

  std::uint16_t Port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:PORT"

  // A copy of the mesh as it is now.
  Mesh Topology() const;
  std::vector<Image> Images() const;
  const std::filesystem::path& FieldDiagDir() const;

  // Answers requests for `path` (served form: no "/internal", no query) with
  // `fault` until cleared, or for its count of requests.
  void ScriptPath(std::string path, Fault fault);
  void ClearFault(std::string_view path);
  void ClearFaults();

  std::vector<LoggedRequest> Requests() const;
  std::size_t RequestCount(std::string_view path) const;
  void ClearRequests();

  // Connections reading the stream now.
  std::size_t Listeners(Stream stream) const;
  // State changes announced on the streams as the controller would; false
  // when the node, link or site is unknown.
  bool SetNodeStatus(std::string_view mac, std::uint8_t status);
  bool SetLinkAlive(std::string_view linkName, bool alive);
  bool EditSite(std::string_view siteName, const Location& location);
  // "event: ID", "data: DATA" and a blank line on the stream.
  void PushEvent(Stream stream, std::string_view id, std::string_view data);
  // Any text on the stream, exactly as given.
  void PushRaw(Stream stream, std::string text);

 private:
  void publish(std::vector<Event> events);

  SimOptions options_;
  std::optional<Error> setupError_;
  bool ownsFieldDiagDir_ = false;
  std::shared_ptr<SimState> state_;
  boost::asio::any_io_executor executor_;
  Context::Ptr ctx_;
  std::shared_ptr<HttpServer> server_;
  std::atomic<std::uint16_t> port_{0};
  std::optional<boost::asio::io_context> ownContext_;
  std::thread thread_;
  std::future<void> threadDone_;
};

}  // namespace dravik::sim

// Everything the simulator's connections share: the controller, the scripted
// faults, the request log and the event hub.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/controller.hpp"
#include "sim/event_hub.hpp"
#include "sim/fault.hpp"
#include "sim/request_log.hpp"

namespace dravik::sim {

// What the server does with one request.
struct Plan {
  enum class Kind : std::uint8_t { reply, stream, huge, close, hang };
  Kind kind = Kind::reply;
  Reply reply;
  Stream stream = Stream::statusChanges;
  std::uint64_t hugeBytes = 0;
  std::chrono::milliseconds delay{0};
};

// The path a request target is served under: no query, and no "/internal"
// prefix, which the controller's onboard base URL adds.
std::string ServedPath(std::string_view target);

struct SimState {
  SimState(Mesh mesh, std::uint64_t seed, unsigned fieldDiagPolls, std::filesystem::path fieldDiagDir)
      : controller(std::move(mesh), seed, fieldDiagPolls, std::move(fieldDiagDir)) {}

  // Logs the request and decides its answer: a scripted fault first, then
  // the stream or the controller's answer for the path.
  Plan Decide(std::string_view method, std::string_view target, std::string body);

  Controller controller;
  FaultScript faults;
  RequestLog log;
  EventHub hub;  // I/O thread only
};

}  // namespace dravik::sim

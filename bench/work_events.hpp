// Row 2 of the work benchmark: controller stream events forwarded to the
// server as 650 notifications, against the simulator's stream read raw.
#pragma once

#include <cstddef>

#include "bench/work_row.hpp"
#include "bench/work_session.hpp"
#include "common/error.hpp"
#include "sim/controller_sim.hpp"

namespace dravik::bench {

struct EventOptions {
  std::size_t events = 100000;
  std::size_t window = 256;  // pushed and not yet arrived, at most
};

// The baseline, measured while nobody else reads the stream: a plain reader
// on a thread of the benchmark's own.
Expected<PerUnit> MeasureRawStream(sim::ControllerSim& controller, const EventOptions& options);

Expected<WorkRow> MeasureForwarding(WorkSession& work, const PerUnit& raw, const EventOptions& options);

}  // namespace dravik::bench

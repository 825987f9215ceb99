// Row 4 of the work benchmark: on-demand stats (104) for one batch of
// devices with the four tables and the status dump, against the same
// controller requests made raw.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "bench/work_row.hpp"
#include "bench/work_session.hpp"
#include "common/error.hpp"

namespace dravik::bench {

struct StatsOptions {
  std::size_t warmUp = 3;
  std::size_t batches = 100;
  // Between two requests. The agent answers each one about a second after
  // it came, so requests sent this far apart are worked on one at a time
  // without the run waiting a second for each.
  std::chrono::milliseconds spacing{50};
  std::size_t baselineRuns = 100;  // after three warm-up runs
};

// `macs`: the batch, devices the controller reports online.
Expected<WorkRow> MeasureStats(WorkSession& work, const std::vector<std::string>& macs, const StatsOptions& options);

}  // namespace dravik::bench

// Row 1 of the work benchmark: bulk API requests (150) for one large
// topology, cut down by a template, against curl piped into jq making the
// same selection.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "bench/work_row.hpp"
#include "bench/work_session.hpp"
#include "common/error.hpp"

namespace dravik::bench {

struct BulkOptions {
  std::size_t warmUp = 3;
  std::size_t requests = 20;
  std::size_t baselineRuns = 5;  // after one warm-up run
  std::filesystem::path scratch;
};

// The controller answers getTopology with `topology` while the row runs and
// as it did before once it is done.
Expected<WorkRow> MeasureBulk(WorkSession& work, const std::string& topology, const BulkOptions& options);

}  // namespace dravik::bench

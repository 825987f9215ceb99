// A row of the work benchmark's table: the agent's CPU and wall time per
// unit of work beside the same work done by the cheapest other means, and
// whether the agent stayed within its CPU budget.
#pragma once

#include <cmath>
#include <string>
#include <vector>

namespace dravik::bench {

// Seconds per unit of work.
struct PerUnit {
  double cpu = NAN;  // user + system
  double wall = NAN;
};

struct Baseline {
  std::string name;
  PerUnit perUnit;
};

struct WorkRow {
  std::string name;
  std::string unit;     // "request", "event", ...
  bool micros = false;  // figures in microseconds, else milliseconds
  PerUnit agent;
  // The first is the one the ratio is taken against.
  std::vector<Baseline> baselines;
  double cpuBudget = 0;  // the target: agent CPU seconds per unit at most
  // What the row's figures rest on: counts, sizes, checks.
  std::vector<std::string> notes;
};

void PrintTable(const std::vector<WorkRow>& rows);

}  // namespace dravik::bench

/*
 * Prints the rows as one table with a verdict on each budget, then the notes of each row below it.
 * The header, the rows and the further baselines share one layout string, which keeps their
 * columns aligned.
 */
#include "bench/work_row.hpp"

#include <fmt/format.h>

namespace dravik::bench {

namespace {

// NAN, the default in PerUnit, prints as "-". 0.0123 s prints as "12.30 ms", or as "12300.0 us"
// with `micros`.
std::string timeText(double seconds, bool micros) {
  if (std::isnan(seconds)) return "-";
  return micros ? fmt::format("{:.1f} us", seconds * 1e6) : fmt::format("{:.2f} ms", seconds * 1e3);
}

constexpr std::string_view kRowLayout = "{:<34} {:<7} {:>10} {:>10} | {:<28} {:>10} {:>10} | {:>5} | {}\n";

}  // namespace

void PrintTable(const std::vector<WorkRow>& rows) {
  fmt::print(fmt::runtime(kRowLayout), "", "per", "agent CPU", "agent wall", "baseline", "CPU", "wall", "ratio",
             "target (agent CPU)");
  for (const WorkRow& row : rows) {
    // Stands in for a missing baseline; its NAN times make the ratio NAN too, so all of these
    // columns show "-".
    const Baseline none{"-", {}};
    const Baseline& first = row.baselines.empty() ? none : row.baselines.front();
    const double ratio = row.agent.cpu / first.perUnit.cpu;
    // A NAN figure compares false and therefore reads "NOT met".
    const bool met = row.agent.cpu <= row.cpuBudget;
    fmt::print(fmt::runtime(kRowLayout), row.name, row.unit, timeText(row.agent.cpu, row.micros),
               timeText(row.agent.wall, row.micros), first.name, timeText(first.perUnit.cpu, row.micros),
               timeText(first.perUnit.wall, row.micros), std::isnan(ratio) ? "-" : fmt::format("{:.2f}", ratio),
               fmt::format("<= {}: {}", timeText(row.cpuBudget, row.micros), met ? "met" : "NOT met"));
    for (std::size_t i = 1; i < row.baselines.size(); ++i) {
      const Baseline& other = row.baselines[i];
      fmt::print(fmt::runtime(kRowLayout), "", "", "", "", other.name, timeText(other.perUnit.cpu, row.micros),
                 timeText(other.perUnit.wall, row.micros), fmt::format("{:.2f}", row.agent.cpu / other.perUnit.cpu),
                 "");
    }
  }
  for (const WorkRow& row : rows) {
    fmt::print("\n{}\n", row.name);
    for (const std::string& note : row.notes) fmt::print("  {}\n", note);
  }
}

}  // namespace dravik::bench

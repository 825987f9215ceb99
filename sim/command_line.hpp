// The ctlrsim program's command line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "sim/controller_sim.hpp"
#include "sim/fault.hpp"

namespace dravik::sim {

inline constexpr std::size_t kMaxNodes = 100000;

struct SimCommandLine {
  SimOptions options;
  std::vector<std::pair<std::string, Fault>> faults;  // path, fault
  bool help = false;
};

// Options as "--name value" or "--name=value"; the program's defaults differ
// from the library's: port 8080 and one event per second.
Expected<SimCommandLine> ParseSimCommandLine(const std::vector<std::string_view>& args);
std::string SimUsage();

}  // namespace dravik::sim

// A program run to its end as a child process, with the CPU time it and
// every descendant it waited for used, as the kernel accounts it when the
// child is reaped: a baseline made of other programs is charged all of
// their work.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dravik::bench {

struct ChildUsage {
  double cpuSeconds = 0;  // user + system
  double wallSeconds = 0;
};

// Runs `args` (the program looked up on PATH) with its standard output and
// error in `output`; an error when it cannot start or does not exit 0.
Expected<ChildUsage> RunToEnd(const std::vector<std::string>& args, const std::filesystem::path& output);

}  // namespace dravik::bench

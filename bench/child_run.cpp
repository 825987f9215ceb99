/*
 * Starts a program, blocks until it ends and reports its CPU and wall time; a failed start, wait
 * or exit yields an error instead of figures.
 */
#include "bench/child_run.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "bench/figures.hpp"
#include "bench/spawn.hpp"

namespace dravik::bench {

namespace {

double cpuSecondsOf(const rusage& usage) {
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

Expected<ChildUsage> RunToEnd(const std::vector<std::string>& args, const std::filesystem::path& output) {
  const auto start = std::chrono::steady_clock::now();
  auto pid = Spawn(args, output, true);
  if (!pid) return pid.error();
  int status = 0;
  rusage usage{};
  // wait4 reaps this child and gives its own usage, unmixed with that of children reaped earlier.
  if (wait4(*pid, &status, 0, &usage) != *pid) return Errorf("wait for {}: {}", args[0], std::strerror(errno));
  ChildUsage result{cpuSecondsOf(usage), Seconds(std::chrono::steady_clock::now() - start)};
  // The message shows the raw wait status: an exit code of 2 reads 512 on Linux.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Errorf("{} failed (wait status {}); see {}", args[0], status, output.string());
  return result;
}

}  // namespace dravik::bench

// The agent under test as a process of its own: its configuration and
// directories in a scratch directory, its footprint read from /proc, and its
// stop by SIGTERM as the supervisor of a device would do it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace dravik::bench {

struct AgentSetup {
  std::filesystem::path binary;
  std::filesystem::path dir;  // scratch: config, data, certs, log, output
  std::string managementURL;
  std::string apiServiceURL;
};

struct Footprint {
  long rssKiB = 0;
  long peakRssKiB = 0;
  // The resident part of `rssKiB` that is the process's own memory, and the
  // part that is pages of the program and its libraries, which a device
  // shares with every other process mapping the same files.
  long anonKiB = 0;
  long fileKiB = 0;
  // Resident pages with each shared one divided among the processes mapping
  // it, and the pages no other process maps.
  long pssKiB = 0;
  long privateKiB = 0;
  double cpuSeconds = 0;  // user + system since start
  long threads = 0;
  long descriptors = 0;  // open file descriptors
};

class AgentProcess {
 public:
  AgentProcess() = default;
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  Expected<void> Start(const AgentSetup& setup);
  pid_t Pid() const { return pid_; }
  bool Running();
  Expected<Footprint> Read() const;
  // Sets the peak resident size (VmHWM) back to the present one, so that
  // the next Read() tells the peak of what ran in between.
  Expected<void> ResetPeak() const;
  // SIGTERM and the time until it exited; SIGKILL after `limit`.
  std::optional<std::chrono::milliseconds> Stop(std::chrono::milliseconds limit);
  // The wait status of the last Stop() that saw the process exit.
  std::optional<int> ExitStatus() const { return exitStatus_; }
  std::filesystem::path LogFile() const { return log_; }
  // What the process wrote to its standard output and error.
  std::filesystem::path OutputFile() const { return output_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::filesystem::path log_;
  std::filesystem::path output_;
};

// The size in bytes of a stripped copy of `binary`.
Expected<std::uintmax_t> StrippedSize(const std::filesystem::path& binary, const std::filesystem::path& scratch);

}  // namespace dravik::bench

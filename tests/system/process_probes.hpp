// What the tests of running programs look at from outside: the agent's
// descriptors and the processes that test scripts record.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace dravik::system {

// The agent's descriptors; the I/O loop opens its own on first use.
inline std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// The pid a test script wrote to `file`, 0 when there is none.
inline pid_t pidIn(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

inline bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace dravik::system

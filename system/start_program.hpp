// Starting a local program without a shell: standard input and error on
// /dev/null, standard output on a pipe, no other descriptor of the agent
// inherited, signal mask and handlers at their defaults.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.hpp"

namespace dravik::system {

// A started program. The caller owns both descriptors and must reap `pid`.
struct startedProgram {
  pid_t pid = -1;
  int pidfd = -1;   // readable once the program has ended (Linux 5.3 or later)
  int output = -1;  // read end of the program's standard output
};

// Runs command[0] (looked up in PATH when it holds no slash) with the rest
// of `command` as its arguments. `command` must not be empty.
Expected<startedProgram> startProgram(const std::vector<std::string>& command);

}  // namespace dravik::system

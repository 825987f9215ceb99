// Running a local program under a time limit and collecting its output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace dravik::system {

// Standard output beyond this is not kept: the run fails and the program is
// killed, so a runaway program cannot exhaust the agent's memory.
inline constexpr std::size_t kMaxCommandOutput = 64 * 1024 * 1024;

// Runs `command` (program, then arguments, each passed byte for byte, no
// shell) and returns what it wrote to standard output. Standard error is
// discarded and standard input is empty. Fails with "process timedout" once
// `timeout` has passed (the program is killed, its reaping finishes later on
// its own), with "process finished with error exit status N" (or "signal:
// NAME") when the program fails, and with the start error when it cannot be
// started. Cancelling the awaiting coroutine kills the program too.
// The program is reaped on the calling coroutine's executor, which must be
// single-threaded (the agent's I/O thread).
boost::asio::awaitable<Expected<std::string>> ExecCommand(std::vector<std::string> command,
                                                          std::chrono::seconds timeout);

}  // namespace dravik::system

/*
 * Turns a raw wait status into text: a normal exit gives its code, anything else is taken as a
 * signal whose number is looked up in a fixed table. The number is the table's index, so the
 * entries must keep their order.
 */
#include "system/exit_status_text.hpp"

#include <sys/wait.h>

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace dravik::system {
namespace {

// Fixed texts rather than strsignal(), whose wording follows the locale and
// the C library version. Linux numbers them alike on ARM and x86.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

std::string signalName(int signal) {
  // 0 is refused because its entry is only a placeholder; numbers past the table, such as 34, give
  // "signal 34".
  if (signal > 0 && static_cast<std::size_t>(signal) < kSignalNames.size())
    return std::string(kSignalNames[static_cast<std::size_t>(signal)]);
  return fmt::format("signal {}", signal);
}

// On Linux a status of 256 gives "exit status 1", and 139 (signal 11 plus the core flag 128) gives
// "signal: segmentation fault (core dumped)".
std::string exitStatusText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return fmt::format("exit status {}", WEXITSTATUS(waitStatus));
  std::string text = "signal: " + signalName(WTERMSIG(waitStatus));
  if (WCOREDUMP(waitStatus)) text += " (core dumped)";
  return text;
}

}  // namespace dravik::system

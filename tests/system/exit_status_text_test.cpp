#include "system/exit_status_text.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace dravik::system {
namespace {

// Wait statuses as the kernel encodes them (exit code in bits 8-15, the
// signal in bits 0-6, the core flag 0x80).
constexpr int exited(int code) { return code << 8; }
constexpr int killedBy(int signal, bool core = false) { return signal | (core ? 0x80 : 0); }

TEST(ExitStatusTextTest, ReadsLikeTheUsualReport) {
  EXPECT_EQ(exitStatusText(exited(1)), "exit status 1");
  EXPECT_EQ(exitStatusText(exited(255)), "exit status 255");
  EXPECT_EQ(exitStatusText(killedBy(SIGKILL)), "signal: killed");
  EXPECT_EQ(exitStatusText(killedBy(SIGTERM)), "signal: terminated");
  EXPECT_EQ(exitStatusText(killedBy(SIGSEGV, true)), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(exitStatusText(killedBy(SIGRTMIN + 2)), "signal: signal " + std::to_string(SIGRTMIN + 2));
}

}  // namespace
}  // namespace dravik::system

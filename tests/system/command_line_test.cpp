#include "system/command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dravik::system {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SplitCommandLineTest, SplitsAtRunsOfWhiteSpace) {
  EXPECT_THAT(SplitCommandLine("/usr/bin/sv restart e2e_controller"),
              ElementsAre("/usr/bin/sv", "restart", "e2e_controller"));
  EXPECT_THAT(SplitCommandLine(" \tsudo  /usr/sbin/x\n-a\r\n"), ElementsAre("sudo", "/usr/sbin/x", "-a"));
  EXPECT_THAT(SplitCommandLine(""), IsEmpty());
  EXPECT_THAT(SplitCommandLine(" \t "), IsEmpty());
}

TEST(LoggedCommandLineTest, ShowsPlainWordsAndHidesBodies) {
  EXPECT_EQ(loggedCommandLine({"date", "-s", "@1700000000"}), "date -s @1700000000");
  EXPECT_EQ(loggedCommandLine({"sudo", "/usr/sbin/internal_sys_operations", R"({"password":"secret"})"}),
            "sudo /usr/sbin/internal_sys_operations <21 bytes>");
  EXPECT_EQ(loggedCommandLine({"/bin/echo", ""}), "/bin/echo <0 bytes>");
}

}  // namespace
}  // namespace dravik::system

/*
 * Pins down what ParseSimCommandLine makes of an argument list: the values it falls back on, the
 * two ways an option can carry its value, and the inputs it refuses.
 */
#include "sim/command_line.hpp"

#include <gtest/gtest.h>

namespace dravik::sim {
namespace {

TEST(SimCommandLineTest, DefaultsServeTheDemo) {
  auto line = ParseSimCommandLine({});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->options.port, 8080);
  EXPECT_EQ(line->options.nodes, 10u);
  EXPECT_EQ(line->options.eventRate, 1.0);
  EXPECT_TRUE(line->options.fieldDiagDir.empty());
  EXPECT_FALSE(line->help);
}

TEST(SimCommandLineTest, ReadsEveryOptionInBothForms) {
  // Mixes the two forms: the value as the next argument, or after an equals sign. In
  // "--fault=/local/getDeviceInfo=hang" the first equals sign ends the option's name and the
  // second parts the path from the fault.
  auto line = ParseSimCommandLine({"--port", "0", "--nodes=10000", "--seed", "42", "--event-rate=2.5",
                                   "--fielddiag-polls", "1", "--fielddiag-dir=/tmp/fd", "--fault",
                                   "/api/v2/getTopology=status:500", "--fault=/local/getDeviceInfo=hang"});
  ASSERT_TRUE(line) << line.error().Message();
  // Zero is accepted as a port, while -1 and 65536 are refused.
  EXPECT_EQ(line->options.port, 0);
  EXPECT_EQ(line->options.nodes, 10000u);
  EXPECT_EQ(line->options.seed, 42u);
  EXPECT_EQ(line->options.eventRate, 2.5);
  EXPECT_EQ(line->options.fieldDiagPolls, 1u);
  EXPECT_EQ(line->options.fieldDiagDir, "/tmp/fd");
  ASSERT_EQ(line->faults.size(), 2u);
  EXPECT_EQ(line->faults[0].first, "/api/v2/getTopology");
  EXPECT_EQ(line->faults[0].second.code, 500u);
  EXPECT_EQ(line->faults[1].second.kind, Fault::Kind::hang);
  EXPECT_TRUE(ParseSimCommandLine({"--help"})->help);
}

TEST(SimCommandLineTest, RefusesBadValues) {
  // Covers numbers out of range, a word where a number belongs, a fault without a path, an unknown
  // fault, a missing value, an unknown option and a bare word.
  const std::vector<std::vector<std::string_view>> bad{
      {"--port", "65536"},
      {"--port", "-1"},
      {"--nodes", "0"},
      {"--nodes", "100001"},
      {"--event-rate", "fast"},
      {"--fielddiag-polls", "0"},
      {"--fault", "status:500"},
      {"--fault", "/x=boom"},
      {"--nodes"},
      {"--colour", "red"},
      {"stray"},
  };
  for (const auto& args : bad) EXPECT_FALSE(ParseSimCommandLine(args)) << args.front();
}

}  // namespace
}  // namespace dravik::sim

/*
 * Checks ParseCommandLine, which answers with one of two alternatives: the parsed options, or an
 * exit with a status and a text. Two helpers fix the program name and the base directory /opt/x,
 * expect one alternative and unwrap it, so a test states just its arguments and the outcome. The
 * tests call the parser directly and start no process.
 */
#include "main/command_line.hpp"

#include <gtest/gtest.h>

namespace dravik::entry {
namespace {

CommandLine parse(const std::vector<std::string>& args) {
  auto result = ParseCommandLine("Dravik", args, "/opt/x");
  // The streamed text is evaluated only when the expectation fails, so std::get does not throw on
  // success. After a failure the next std::get throws, which ends the test.
  EXPECT_TRUE(std::holds_alternative<CommandLine>(result)) << std::get<CommandLineExit>(result).text;
  return std::get<CommandLine>(result);
}

CommandLineExit parseExit(const std::vector<std::string>& args) {
  auto result = ParseCommandLine("Dravik", args, "/opt/x");
  EXPECT_TRUE(std::holds_alternative<CommandLineExit>(result));
  return std::get<CommandLineExit>(result);
}

TEST(CommandLine, DefaultsComeFromTheBase) {
  const auto options = parse({});
  EXPECT_EQ(options.configPath, "/opt/x/config/config.yml");
  EXPECT_EQ(options.dataDir, "/opt/x/data");
  // The default is joined as text, and the ".." stays in it unresolved.
  EXPECT_EQ(options.certsDir, "/opt/x/../package/certs");
  EXPECT_EQ(options.token, "");
  EXPECT_FALSE(options.showVersion);
}

TEST(CommandLine, ValuesAfterSpaceOrEqualsWithOneOrTwoDashes) {
  // Only the first "=" separates name from value, so "-certs=c=d" yields "c=d".
  const auto options = parse({"-c", "a.yml", "--d=/data", "-certs=c=d", "--t", "tok en", "-v"});
  EXPECT_EQ(options.configPath, "a.yml");
  EXPECT_EQ(options.dataDir, "/data");
  EXPECT_EQ(options.certsDir, "c=d");
  EXPECT_EQ(options.token, "tok en");
  EXPECT_TRUE(options.showVersion);
}

TEST(CommandLine, ParsingStopsAtTheFirstNonOption) {
  // "rest" ends the options, so the "-d" after it is not read and the default stays.
  EXPECT_EQ(parse({"-c", "a.yml", "rest", "-d", "x"}).dataDir, "/opt/x/data");
  EXPECT_EQ(parse({"--", "-c", "x"}).configPath, "/opt/x/config/config.yml");
  EXPECT_FALSE(parse({"-v=false"}).showVersion);
  EXPECT_EQ(parse({"-c", "-v"}).configPath, "-v") << "a value may look like an option";
}

TEST(CommandLine, HelpListsOptionsSortedWithDefaults) {
  const auto help = parseExit({"-help"});
  EXPECT_EQ(help.status, 0);
  // The string option -t shows no default because its default is empty, and -v takes no type word.
  EXPECT_EQ(help.text,
            "Usage of Dravik:\n"
            "  -c string\n    \tLocation of configuration file (default \"/opt/x/config/config.yml\")\n"
            "  -certs string\n    \tLocation of certs Directory (default \"/opt/x/../package/certs\")\n"
            "  -d string\n    \tLocation of Data Directory (default \"/opt/x/data\")\n"
            "  -t string\n    \ttoken for Onboarding using vantrelId, This will not be saved\n"
            "  -v\tDisplay Dravik version\n");
  EXPECT_EQ(parseExit({"-h"}).status, 0);
}

TEST(CommandLine, ErrorsExitTwoWithTheUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : cases) {
    const auto exit = parseExit(args);
    EXPECT_EQ(exit.status, 2);
    // rfind with position 0 can match only at the start, so this is a prefix test: the message
    // comes first, then the usage.
    EXPECT_EQ(exit.text.rfind(message + "\nUsage of Dravik:\n", 0), 0u) << exit.text;
  }
}

}  // namespace
}  // namespace dravik::entry

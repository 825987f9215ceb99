// The agent's command line: single-dash options in the usual form
// (-c path, -c=path, --c path), parsed until the first non-option.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace dravik::entry {

struct CommandLine {
  std::string configPath;
  std::string dataDir;
  std::string certsDir;
  std::string token;
  bool showVersion = false;
};

// The command line asked for help or was wrong: write `text` to standard
// error and exit with `status`.
struct CommandLineExit {
  int status;
  std::string text;
};

// `base` is the absolute working directory the defaults are built from.
std::variant<CommandLine, CommandLineExit> ParseCommandLine(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::string& base);

}  // namespace dravik::entry

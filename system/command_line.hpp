// Command lines: splitting a fixed one, and showing one in the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dravik::system {

// Splits a fixed command line at runs of white space into program and
// arguments. Never for lines holding outside data: pass each such value as
// an argument of its own instead.
std::vector<std::string> SplitCommandLine(std::string_view line);

// The command line as the debug log shows it: arguments that are not plain
// words (request bodies, which may hold credentials) appear only as their size.
std::string loggedCommandLine(const std::vector<std::string>& command);

}  // namespace dravik::system

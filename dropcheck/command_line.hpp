#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace dravik::dropcheck {

// Lets callers keep the password out of the process list.
inline constexpr const char* kPasswordVariable = "DROPCHECK_PASSWORD";

struct Options {
  std::string server;
  std::string user;
  std::string password;
  std::string remotePath;
  std::string localFile;
};

struct CommandLine {
  // Empty when the program has to end at once with exitStatus.
  std::optional<Options> options;
  int exitStatus = 0;
};

// Reads "-name value" and "-name=value" options (one or two dashes) up to the
// first argument that is not an option or up to "--". Usage and option errors
// go to `diagnostics`: -h and -help end with status 0, an unknown option or a
// missing value with status 2. `passwordFromEnvironment` (may be null) stands
// in for -password when the option is not given.
CommandLine parseCommandLine(std::span<char* const> args, const char* passwordFromEnvironment, std::FILE* diagnostics);

}  // namespace dravik::dropcheck

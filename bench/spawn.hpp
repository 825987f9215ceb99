// Starting a program as a child process of a benchmark, its standard output
// and error going to one file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

extern char** environ;

namespace dravik::bench {

// With `searchPath`, args[0] is looked up on PATH as a shell does.
Expected<pid_t> Spawn(const std::vector<std::string>& args, const std::filesystem::path& output, bool searchPath,
                      char* const* environment = environ);

}  // namespace dravik::bench

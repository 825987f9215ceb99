#pragma once

#include <string>

#include "common/error.hpp"

namespace dravik::entry {

// Makes sure `path` is a directory, creating it and any missing parents with
// mode 0755 (less the umask).
Expected<void> EnsureDataDir(const std::string& path);

}  // namespace dravik::entry

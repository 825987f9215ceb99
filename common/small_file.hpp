// Reading a file that is small by nature (host facts, keys, certificates)
// whole, with a bound, so that a wrong path cannot make the agent read a huge
// or endless file into memory.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace dravik {

// The whole content of `path`; an error when it cannot be read or holds more
// than `limit` bytes.
Expected<std::string> ReadSmallFile(const std::string& path, std::size_t limit);

// The same for a file in a directory others may write to: read only when it
// is a regular file under its own name, never through a link planted there.
Expected<std::string> ReadSmallRegularFile(const std::string& path, std::size_t limit);

}  // namespace dravik

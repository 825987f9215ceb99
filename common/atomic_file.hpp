// Replacing a small file without ever leaving it half-written.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.hpp"

namespace dravik {

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. A crash or a full disk leaves either the old file or
// the new one, never a mix. A new file gets `mode` (less the umask); an
// existing file keeps its mode. On failure the old file is left untouched.
Expected<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace dravik

// Replacing a small file without ever leaving it half-written.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.hpp"

namespace dravik {

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`: readers, and a crash at any moment, find either the
// old content or the new, never a part. A new file gets exactly `mode`, an
// existing one keeps its mode; a symbolic link stays a link and its target is
// replaced. On failure the old file is left untouched.
Expected<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace dravik

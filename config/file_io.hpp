// Reading and replacing the configuration file as a whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dravik::config {

inline constexpr std::size_t kMaxConfigFileSize = 1024 * 1024;

// The file's content; a file larger than kMaxConfigFileSize is refused.
Expected<std::string> readWholeFile(const std::string& path);

// Replaces the file's content in one step: readers and a crash at any moment
// find either the old content or the new, never a part. A new file gets mode
// 0644, an existing one keeps its mode; a symbolic link stays a link and its
// target is replaced.
Expected<void> replaceFile(const std::string& path, std::string_view content);

}  // namespace dravik::config

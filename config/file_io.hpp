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

}  // namespace dravik::config

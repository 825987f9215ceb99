// File names that arrive in requests, before they meet a directory or a
// program.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dravik::e2e {

// The part of `name` after its last slash. Names that leave nothing usable
// ("", ".", "..", only slashes, a NUL byte) are refused, so that a request
// can never name a directory or reach outside the one it is joined to.
Expected<std::string> RequestFileBaseName(std::string_view name);

}  // namespace dravik::e2e

#pragma once

#include <string>

namespace dravik::dropcheck {

// Lexically cleaned path: repeated slashes collapsed, "." elements dropped,
// ".." elements resolved against what precedes them (at the root they vanish),
// no trailing slash; "." for an empty result.
std::string cleanPath(const std::string& path);

// The last element of `path` once trailing slashes are removed; "." for an
// empty path and "/" for one made of slashes only.
std::string baseName(const std::string& path);

}  // namespace dravik::dropcheck

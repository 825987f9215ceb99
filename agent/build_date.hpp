// The day this version of the agent was released, as a fixed value so that
// every build of the same source is the same.
#pragma once

#include <cstdint>

namespace dravik::agent {

// 2026-12-16 00:00:00 UTC, in seconds since 1970. Moved forward on each
// release; a value left behind only makes the checks built on it weaker.
inline constexpr std::int64_t kBuildDate = 1797379200;

}  // namespace dravik::agent

// The wall clock as the management protocol counts it.
#pragma once

#include <chrono>
#include <cstdint>

namespace dravik {

// Whole seconds since 1970, UTC.
inline std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace dravik

// Node tech dumps gathered by the controller (its field diagnostics).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::e2e {

// How often the controller is asked whether a dump is ready, and for how
// long after the first request.
struct techdumpTiming {
  std::chrono::steady_clock::duration poll = std::chrono::seconds(5);
  std::chrono::steady_clock::duration limit = std::chrono::seconds(300);
};

// The agent's container sees the controller's files below this directory.
inline constexpr std::string_view kExternalTechdumpDir = "/shared/e2e";

inline constexpr std::uint8_t kOnboardMaxParallelTechdump = 1;
inline constexpr std::uint8_t kMaxParallelTechdump = 3;

// `path` as the agent reads it on `deployment`: cleaned as if rooted, so that
// no ".." of the controller's climbs out of the directory it is placed in.
std::string TechdumpLocalPath(std::string_view deployment, std::string_view path);

}  // namespace dravik::e2e

// The process-wide pseudo-random generator behind the jitter of reconnection
// waits, so that devices released together do not return together. Use it on
// the I/O thread only.
#pragma once

#include <cstdint>

namespace dravik::agent {

void SeedRandom(std::uint64_t seed);

// A whole number drawn uniformly from 0 to bound - 1; 0 when `bound` is below 1.
std::int64_t RandomBelow(std::int64_t bound);

}  // namespace dravik::agent

/*
 * Keeps one 64-bit Mersenne Twister for all callers, which SeedRandom restarts and RandomBelow
 * advances, without a lock.
 */
#include "agent/random.hpp"

#include <random>

namespace dravik::agent {
namespace {

std::mt19937_64& generator() {
  static std::mt19937_64 shared;
  return shared;
}

}  // namespace

void SeedRandom(std::uint64_t seed) { generator().seed(seed); }

std::int64_t RandomBelow(std::int64_t bound) {
  // The distribution requires bound - 1 to be at least 0.
  if (bound < 1) return 0;
  return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(generator());
}

}  // namespace dravik::agent

// Deterministic draws for the simulated controller. The standard distributions
// may differ between library versions and word sizes; these do not, so one
// seed gives the same mesh on amd64 and armhf alike.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

namespace dravik::sim {

// One splitmix64 step: also used to derive independent values from a key.
constexpr std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// FNV-1a of a text, salted: a key for draws tied to a name.
constexpr std::uint64_t HashText(std::string_view text, std::uint64_t salt) {
  std::uint64_t hash = 14695981039346656037ull ^ salt;
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t Next() {
    state_ += 0x9e3779b97f4a7c15ull;
    return Mix(state_);
  }
  // A value in [0, n); n must not be 0.
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
  bool Chance(std::uint32_t percent) { return Below(100) < percent; }
  // A value in [lo, hi] rounded to `decimals` (at least 1) places, like a
  // surveyed figure. Never a whole number: JSON readers then see a
  // floating-point member every time, as a controller's float field reads.
  double Between(double lo, double hi, int decimals) {
    const double unit = static_cast<double>(Next() >> 11) * 0x1.0p-53;
    const double scale = std::pow(10.0, decimals);
    double x = std::round((lo + (hi - lo) * unit) * scale);
    if (std::fmod(x, scale) == 0) x += 1;
    return x / scale;
  }

 private:
  std::uint64_t state_;
};

}  // namespace dravik::sim

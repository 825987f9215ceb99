// The RPC call the session benchmarks time: a GET of a path that the
// controller simulator answers with a fixed body of about 1 KB.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravik::bench {

inline constexpr std::string_view kBenchPath = "/api/bench";

// The 151 message of call `id`.
std::string CallText(std::size_t id);

// A 1 KB JSON answer for the calls: what a small controller reply looks like.
std::string BenchAnswer();

}  // namespace dravik::bench

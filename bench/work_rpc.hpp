// Row 3 of the work benchmark: RPC calls (151) answered with 1 KB from the
// controller, one at a time and in a burst, against the two hops a call
// cannot avoid made the cheapest way: an HTTP GET on a new connection and a
// WebSocket echo of the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/work_row.hpp"
#include "bench/work_session.hpp"
#include "common/error.hpp"

namespace dravik::bench {

struct RpcOptions {
  std::size_t calls = 5000;        // one at a time, after 50 warm-up calls
  std::size_t burstCalls = 10000;  // 0: no burst
  std::size_t inFlight = 64;
  std::uint16_t echoPort = 0;  // an EchoServer's
};

// The sequential row, then the burst's when there is one.
Expected<std::vector<WorkRow>> MeasureRpc(WorkSession& work, const RpcOptions& options);

}  // namespace dravik::bench

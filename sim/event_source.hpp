// Background activity of a busy mesh for demos and benchmarks.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"
#include "sim/sim_state.hpp"

namespace dravik::sim {

// Publishes about `perSecond` random state changes and live reports per
// second until `ctx` ends. The same seed gives the same sequence.
boost::asio::awaitable<void> GenerateEvents(std::shared_ptr<SimState> state, Context::Ptr ctx, double perSecond,
                                            std::uint64_t seed);

}  // namespace dravik::sim

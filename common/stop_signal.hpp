// The other side of a race that bounds an operation: `op || StopSignal(...)`.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"

namespace dravik {

// What ended the wait.
enum class Stop { cancelled, timeLimit };

// Completes when `ctx` (if given) ends or `timeLimit` (if given) passes.
// Losing the race, its usual fate, ends it without an exception: it runs
// once per bounded request, and unwinding costs more than a request's own
// work on the device.
asio::awaitable<Stop> StopSignal(Context::Ptr ctx, std::optional<std::chrono::milliseconds> timeLimit);

}  // namespace dravik

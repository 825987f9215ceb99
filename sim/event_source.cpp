#include "sim/event_source.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace dravik::sim {
namespace {

// Timers finer than this cost more than they add; faster rates publish
// several events per tick.
constexpr std::chrono::milliseconds kMinTick{10};

}  // namespace

boost::asio::awaitable<void> GenerateEvents(std::shared_ptr<SimState> state, Context::Ptr ctx, double perSecond,
                                            std::uint64_t seed) {
  using Clock = std::chrono::steady_clock;
  Random random(Mix(seed ^ 0x6576656e7473ull));
  const auto tick = std::max<Clock::duration>(
      kMinTick, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond)));
  const auto start = Clock::now();
  std::uint64_t published = 0;
  for (;;) {
    const bool running = co_await ctx->Sleep(tick);
    if (!running) co_return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = static_cast<std::uint64_t>(std::floor(elapsed * perSecond));
    // After a stall, catch up by at most one second's worth, not in a burst.
    published = std::max<std::uint64_t>(published,
                                        due - std::min<std::uint64_t>(due, static_cast<std::uint64_t>(perSecond) + 1));
    for (; published < due; ++published)
      for (const auto& event : state->controller.RandomEvent(random)) state->hub.Publish(event);
  }
}

}  // namespace dravik::sim

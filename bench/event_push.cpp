/*
 * Pushes numbered, time-stamped events into the simulated controller while ArrivalCount tells how
 * many came through. Each turn of PushEvents reads that count, then pushes a batch, waits for
 * arrivals or sleeps until more events are due. It takes the count to start at zero, so Reset
 * belongs before each run.
 */
#include "bench/event_push.hpp"

#include <algorithm>
#include <thread>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "bench/figures.hpp"
#include "bench/json_members.hpp"

namespace dravik::bench {
namespace json = boost::json;
using namespace std::chrono_literals;

std::int64_t SteadyNanos(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::optional<EventStamp> ParseStamp(std::string_view data) {
  boost::system::error_code error;
  const auto value = json::parse(data, error);
  if (error) return std::nullopt;
  const auto seq = Integer(Member(value, "seq"));
  const auto sent = Integer(Member(value, "sent"));
  if (!seq || !sent) return std::nullopt;
  return EventStamp{*seq, *sent};
}

void ArrivalCount::Reset() {
  std::lock_guard lock(mutex_);
  count_ = 0;
}

void ArrivalCount::Add() {
  std::lock_guard lock(mutex_);
  // Arrivals short of the target do not wake the pusher; the single wanted_ allows one waiter at a
  // time.
  if (++count_ >= wanted_) changed_.notify_one();
}

std::size_t ArrivalCount::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::size_t ArrivalCount::WaitFor(std::size_t wanted, std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  wanted_ = wanted;
  changed_.wait_for(lock, limit, [&] { return count_ >= wanted; });
  wanted_ = kNobodyWaits;
  return count_;
}

std::pair<std::chrono::steady_clock::time_point, bool> PushEvents(sim::ControllerSim& controller, std::size_t total,
                                                                  std::size_t window, double rate,
                                                                  ArrivalCount& arrived,
                                                                  std::chrono::steady_clock::duration stall) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kRecheck = 100ms;
  std::size_t group = std::max<std::size_t>(1, window / 8);
  // About a millisecond's worth of events: a window of 64 gives 8, which a rate of 5000 lowers to
  // 5.
  if (rate > 0) group = std::clamp<std::size_t>(static_cast<std::size_t>(rate / 1000), 1, group);
  const auto first = Clock::now();
  auto lastProgress = first;
  std::size_t lastArrived = 0;
  std::size_t seq = 0;
  for (;;) {
    const std::size_t got = arrived.Count();
    const auto now = Clock::now();
    // The stall time runs from the last change in the count, so `stall` must outlast the pauses
    // between paced events.
    if (got != lastArrived) {
      lastArrived = got;
      lastProgress = now;
    } else if (now - lastProgress > stall) {
      return {first, false};
    }
    if (got >= total) return {first, true};
    const std::size_t outstanding = seq > got ? seq - got : 0;
    std::size_t room = outstanding < window ? window - outstanding : 0;
    std::size_t due = total;
    // The added 1 makes event 0 due at once: at a rate of 1000, 251 are due after 0.25 s.
    if (rate > 0) due = std::min(total, static_cast<std::size_t>(Seconds(now - first) * rate) + 1);
    room = std::min(room, due > seq ? due - seq : 0);
    const std::size_t wanted = std::min(group, total - seq);
    if (wanted == 0) {
      arrived.WaitFor(total, kRecheck);
    } else if (room >= wanted) {
      for (std::size_t i = 0; i < room; ++i, ++seq) {
        controller.PushEvent(sim::Stream::topology, kEventId,
                             fmt::format(R"({{"seq":{},"sent":{}}})", seq, SteadyNanos(Clock::now())));
      }
    } else if (outstanding + wanted > window) {
      // With 100 pushed, a window of 64 and a group of 8, this waits for 44 arrivals, leaving 56
      // outstanding.
      arrived.WaitFor(seq + wanted - window, kRecheck);
    } else {
      // Reached only with a rate, as without one only the window can limit the room; the divisor
      // is therefore above zero.
      const std::chrono::duration<double> at(static_cast<double>(seq + wanted - 1) / rate);
      std::this_thread::sleep_until(first + std::chrono::duration_cast<Clock::duration>(at));
    }
  }
}

}  // namespace dravik::bench

// Events pushed into the controller simulator's topology stream, each
// carrying its sequence number and push time, so that whoever reads them at
// the far end can tell the delay; and the count of arrivals the pusher
// waits on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "sim/controller_sim.hpp"

namespace dravik::bench {

inline constexpr std::string_view kEventId = "EVENT_ADD_NODE";

// Steady-clock time as a count, to travel inside an event's data.
std::int64_t SteadyNanos(std::chrono::steady_clock::time_point at);

// The sequence number and push time that an event's data line carried.
struct EventStamp {
  std::int64_t seq = 0;
  std::int64_t sentNs = 0;
};

std::optional<EventStamp> ParseStamp(std::string_view data);

// Counts the events that arrived and lets the pusher sleep until enough
// have: polling for them would take the CPU that the agent needs.
class ArrivalCount {
 public:
  void Reset();
  void Add();
  std::size_t Count() const;
  // Returns the count once it reaches `wanted` or `limit` has passed.
  std::size_t WaitFor(std::size_t wanted, std::chrono::steady_clock::duration limit);

 private:
  static constexpr std::size_t kNobodyWaits = SIZE_MAX;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  std::size_t wanted_ = kNobodyWaits;
};

// Pushes `total` events on the topology stream. With a rate, event n is
// pushed at first + n / rate; without, as fast as the window allows. At most
// `window` events are pushed and not yet arrived, which keeps the
// simulator's per-connection backlog (it drops a listener 1024 events
// behind) out of play. Returns the first push's time, and whether all
// arrived before arrivals stalled for `stall`. Events go out in groups: an
// eighth of the window when the window is what holds them back, a
// millisecond's worth when the rate is; in between the pusher sleeps instead
// of polling.
std::pair<std::chrono::steady_clock::time_point, bool> PushEvents(sim::ControllerSim& controller, std::size_t total,
                                                                  std::size_t window, double rate,
                                                                  ArrivalCount& arrived,
                                                                  std::chrono::steady_clock::duration stall);

}  // namespace dravik::bench

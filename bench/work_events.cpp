/*
 * Measures what one stream event costs when a plain reader takes it in, and when the agent
 * forwards it to the server. Both runs push their events through PushEvents with the same count
 * and window, paced by a counter of arrivals. MeasureRawStream has to run before the agent
 * listens, and its result is handed to MeasureForwarding as the baseline. Stalled arrivals make
 * the first fail, while the second still builds a row from the events that came through.
 */
#include "bench/work_events.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bench/event_push.hpp"
#include "bench/figures.hpp"
#include "bench/session_baselines.hpp"

namespace dravik::bench {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The reader thread's CPU time from the first event on, sampled as events
// arrive (each sample is a system call, so not at every event).
class ReaderCpu {
 public:
  // Has to be called on the reader thread, whose CPU clock it reads. Of 1000 events it samples
  // numbers 1, 256, 512, 768 and 1000.
  void Arrived(std::size_t count, bool last) {
    if (count != 1 && !last && count % kEvery != 0) return;
    const double now = ThreadCpuSeconds();
    std::lock_guard lock(mutex_);
    if (count == 1) first_ = now;
    latest_ = now;
    latestCount_ = count;
  }

  double PerEvent() const {
    std::lock_guard lock(mutex_);
    // The first sample is taken when event 1 has already arrived, so the span covers one event
    // less: 100000 events are divided by 99999. Below two events the result is NAN.
    return latestCount_ > 1 ? (latest_ - first_) / static_cast<double>(latestCount_ - 1) : NAN;
  }

 private:
  static constexpr std::size_t kEvery = 256;

  mutable std::mutex mutex_;
  double first_ = 0;
  double latest_ = 0;
  std::size_t latestCount_ = 0;
};

}  // namespace

Expected<PerUnit> MeasureRawStream(sim::ControllerSim& controller, const EventOptions& options) {
  ArrivalCount arrived;
  ReaderCpu cpu;
  std::size_t count = 0;  // the reader thread's alone
  Clock::time_point last;
  RawStreamReader reader;
  auto started = reader.Start(controller.Port(), "/api/stream/topology", [&](std::string_view) {
    ++count;
    last = Clock::now();
    cpu.Arrived(count, count == options.events);
    // Comes last, so that the count, the time and the CPU sample are written before the pushing
    // side can see this event as arrived.
    arrived.Add();
  });
  if (!started) return started.error();
  // Waits up to 1 s for the reader to be listed. An agent already on the stream would satisfy this
  // check in its place.
  for (int i = 0; i < 100 && controller.Listeners(sim::Stream::topology) == 0; ++i) std::this_thread::sleep_for(10ms);
  const auto [first, complete] = PushEvents(controller, options.events, options.window, 0, arrived, 10s);
  // Has to come before `count` and `last` are used below, as they carry no lock.
  reader.Stop();
  if (!complete) return Errorf("the raw stream reader got {} of {} events", count, options.events);
  return PerUnit{cpu.PerEvent(), Seconds(last - first) / static_cast<double>(count)};
}

Expected<WorkRow> MeasureForwarding(WorkSession& work, const PerUnit& raw, const EventOptions& options) {
  work.role.ExpectEvents(options.events);
  auto cpuBefore = AgentCpu(work.agent);
  if (!cpuBefore) return cpuBefore.error();
  const auto [first, complete] =
      PushEvents(work.controller, options.events, options.window, 0, work.role.Arrivals(), 10s);
  const EventRun run = work.role.TakeEvents(first);
  auto cpuAfter = AgentCpu(work.agent);
  if (!cpuAfter) return cpuAfter.error();
  if (run.arrived == 0) return Error("no forwarded event reached the server");
  // The divisor is what arrived, not what was pushed: 0.9 s of CPU for 90000 arrivals is 10 us
  // each. The check above keeps it from being zero.
  const auto arrived = static_cast<double>(run.arrived);

  WorkRow row;
  row.name = "2 event forwarded (stream -> 650)";
  row.unit = "event";
  row.micros = true;
  row.agent = {(*cpuAfter - *cpuBefore) / arrived, run.seconds / arrived};
  row.baselines.push_back({"stream read raw", raw});
  row.cpuBudget = 10e-6;
  row.notes = {
      fmt::format("{} of {} {} events arrived at the server{}; at most {} pushed and not yet arrived", run.arrived,
                  options.events, kEventId, complete ? "" : " (arrivals stalled for 10 s)", options.window),
      "wall: first push to last arrival, divided by the events (the inverse of the rate); delay p50 " +
          fmt::format("{:.1f} ms, p99 {:.1f} ms", Percentile(run.delays, 0.5) / 1e3,
                      Percentile(run.delays, 0.99) / 1e3),
      "baseline: the same events read by a plain reader before the agent started, CPU of its thread",
  };
  return row;
}

}  // namespace dravik::bench

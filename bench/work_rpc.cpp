/*
 * Measures RPC calls through the agent, one at a time and, if asked for, many in flight, beside
 * the two hops made directly. MeasureRpc warms up first and takes from that a sample answer for
 * the echo, then runs the sequential calls, both baselines and the burst. agentCalls charges the
 * CPU of the agent's process, onThisThread that of the thread making the baseline calls.
 */
#include "bench/work_rpc.hpp"

#include <chrono>

#include <fmt/format.h>

#include "bench/figures.hpp"
#include "bench/rpc_call.hpp"
#include "bench/session_baselines.hpp"

namespace dravik::bench {
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kWarmUpCalls = 50;
constexpr double kCallBudget = 100e-6;

struct CallFigures {
  PerUnit perUnit;
  // Failed answers are only reported: they stay in the per-call figures, while a call with no
  // answer ends the measurement.
  std::size_t failed = 0;
};

Expected<CallFigures> agentCalls(WorkSession& work, std::size_t count, std::size_t inFlight) {
  auto cpuBefore = AgentCpu(work.agent);
  if (!cpuBefore) return cpuBefore.error();
  const CallRun run = work.role.RunCalls(work.session, count, inFlight, 300s);
  auto cpuAfter = AgentCpu(work.agent);
  if (!cpuAfter) return cpuAfter.error();
  if (!run.complete) return Errorf("RPC calls unanswered ({} of {})", count - run.answered, count);
  // A burst of 10000 calls in 2 s comes to 200 us per call, even though with 64 in flight a single
  // one may take about 64 * 200 us = 12.8 ms.
  const auto calls = static_cast<double>(count);
  // One at a time, a call's wall time is its round trip; in a burst, the
  // run's time shared out among the calls.
  const double wall = inFlight == 1 ? Percentile(run.latencies, 0.5) / 1e6 : run.seconds / calls;
  return CallFigures{{(*cpuAfter - *cpuBefore) / calls, wall}, run.failed};
}

// A baseline's CPU is the calling thread's over all its calls, warm-up
// included; its wall time the median round trip.
template <class Measure>
Expected<PerUnit> onThisThread(std::size_t calls, Measure measure) {
  // `measure` has to make its calls on this thread, since work done on another would not show on
  // this clock.
  const double before = ThreadCpuSeconds();
  Expected<std::vector<double>> micros = measure();
  const double cpu = ThreadCpuSeconds() - before;
  if (!micros) return micros.error();
  // 5000 calls are divided by 5050, as the CPU span includes the 50 warm-up calls. The round trips
  // come in microseconds and leave in seconds.
  return PerUnit{cpu / static_cast<double>(calls + kWarmUpCalls), Percentile(*micros, 0.5) / 1e6};
}

}  // namespace

Expected<std::vector<WorkRow>> MeasureRpc(WorkSession& work, const RpcOptions& options) {
  const auto warm = work.role.RunCalls(work.session, kWarmUpCalls, 1, 30s);
  if (!warm.complete) return Error("the warm-up RPC calls went unanswered");
  // Taken from the warm-up, so that the echo baseline carries a real answer of the agent and thus
  // the same number of bytes.
  const std::string message = work.role.SampleAnswer();
  if (message.empty()) return Error("no RPC call was answered 451");
  auto sequential = agentCalls(work, options.calls, 1);
  if (!sequential) return sequential.error();

  auto http = onThisThread(options.calls, [&] {
    return HttpGetFreshConnections(work.controller.Port(), kBenchPath, options.calls, kWarmUpCalls);
  });
  if (!http) return http.error();
  auto echo =
      onThisThread(options.calls, [&] { return WsEcho(options.echoPort, message, options.calls, kWarmUpCalls); });
  if (!echo) return echo.error();
  // CPU and wall are added up because the hops of one call follow each other: 300 us and 50 us
  // make 350 us.
  const Baseline hops{"new HTTP conn + WS echo", {http->cpu + echo->cpu, http->wall + echo->wall}};

  std::vector<WorkRow> rows;
  // Room for both rows up front keeps the burst's emplace_back from moving the first one, so the
  // reference `row` stays valid.
  rows.reserve(2);
  WorkRow& row = rows.emplace_back();
  row.name = "3a RPC call (151), one at a time";
  row.unit = "call";
  row.micros = true;
  row.agent = sequential->perUnit;
  row.baselines = {hops, {"  of which HTTP GET, new conn", *http}, {"  of which WebSocket echo", *echo}};
  row.cpuBudget = kCallBudget;
  row.notes = {
      fmt::format("{} calls of {} after {} warm-up, controller answer {} bytes, {} bytes on the WebSocket; failed "
                  "answers (751 or unknown id): {}",
                  options.calls, kBenchPath, kWarmUpCalls, BenchAnswer().size(), message.size(), sequential->failed),
      "wall: the median round trip, 151 sent to 451 read; baselines: CPU of the calling thread, median round trip",
  };
  // Leaving here also keeps agentCalls from dividing by a count of zero.
  if (options.burstCalls == 0) return rows;

  auto burst = agentCalls(work, options.burstCalls, options.inFlight);
  if (!burst) return burst.error();
  WorkRow& burstRow = rows.emplace_back();
  burstRow.name = fmt::format("3b RPC call (151), {} in flight", options.inFlight);
  burstRow.unit = "call";
  burstRow.micros = true;
  burstRow.agent = burst->perUnit;
  // The same hops as in the first row, still measured one at a time and not in parallel.
  burstRow.baselines = {hops};
  burstRow.cpuBudget = kCallBudget;
  burstRow.notes = {
      fmt::format("{} calls, each answer sending the next; failed answers: {}", options.burstCalls, burst->failed),
      "wall: first call to last answer, divided by the calls (the inverse of the rate)",
  };
  return rows;
}

}  // namespace dravik::bench

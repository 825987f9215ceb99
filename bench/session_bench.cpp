// The management session benchmark: the real agent program as a child
// process, between the management-server simulator (in this process, playing
// the server and timing everything at its end) and the controller simulator.
// (a) RPC round trips beside the two hops they cannot avoid, (b) RPC
// throughput with calls in flight, (c) event forwarding, (d) the agent's
// footprint. Prints one table per measurement; bench/README.md explains them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/event_push.hpp"
#include "bench/figures.hpp"
#include "bench/options.hpp"
#include "bench/rpc_call.hpp"
#include "bench/server_role.hpp"
#include "bench/session_agent.hpp"
#include "bench/session_baselines.hpp"
#include "sim/controller_sim.hpp"
#include "sim/mgmt_sim.hpp"

namespace {

namespace bench = dravik::bench;
namespace fs = std::filesystem;
namespace sim = dravik::sim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::ArrivalCount;
using bench::CallRun;
using bench::EventRun;
using bench::Mean;
using bench::Percentile;
using bench::Seconds;
using bench::ServerRole;

// Defaults of the command line. `calls` is the total over the rounds, so 2000 calls in 4 rounds
// are 500 per round. A pacedRate or pacedEvents of 0 leaves out the paced run, and idleSeconds of
// 0 leaves out the idle CPU measurement.
struct Options {
  fs::path agent;
  std::size_t calls = 2000;
  std::size_t rounds = 4;
  std::size_t throughputCalls = 10000;
  std::size_t inFlight = 64;
  std::size_t events = 100000;
  std::size_t eventWindow = 256;
  double pacedRate = 10000;
  std::size_t pacedEvents = 20000;
  int idleSeconds = 0;
  int settleSeconds = 12;  // the agent hands freed memory back every 10 s
  bool keep = false;
};

void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --agent PATH [--calls N] [--rounds N] [--throughput-calls N] [--in-flight N]\n"
               "          [--events N] [--event-window N] [--paced-rate R] [--paced-events N]\n"
               "          [--idle-seconds S] [--settle-seconds S] [--keep]\n",
               program);
}

// Fills a set of defaults through the table's handlers, which write to `o` by reference. Rounds,
// calls in flight and the event window are raised to at least 1; main() divides by the rounds. An
// empty result makes main() print the usage and exit with 2.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  const bench::Option options[] = {
      {"--keep", false, [&](const std::string&) { o.keep = true; }},
      {"--agent", true, [&](const std::string& v) { o.agent = v; }},
      {"--calls", true, [&](const std::string& v) { o.calls = std::stoul(v); }},
      {"--rounds", true, [&](const std::string& v) { o.rounds = std::max<std::size_t>(1, std::stoul(v)); }},
      {"--throughput-calls", true, [&](const std::string& v) { o.throughputCalls = std::stoul(v); }},
      {"--in-flight", true, [&](const std::string& v) { o.inFlight = std::max<std::size_t>(1, std::stoul(v)); }},
      {"--events", true, [&](const std::string& v) { o.events = std::stoul(v); }},
      {"--event-window", true, [&](const std::string& v) { o.eventWindow = std::max<std::size_t>(1, std::stoul(v)); }},
      {"--paced-rate", true, [&](const std::string& v) { o.pacedRate = std::stod(v); }},
      {"--paced-events", true, [&](const std::string& v) { o.pacedEvents = std::stoul(v); }},
      {"--idle-seconds", true, [&](const std::string& v) { o.idleSeconds = std::stoi(v); }},
      {"--settle-seconds", true, [&](const std::string& v) { o.settleSeconds = std::stoi(v); }},
  };
  // The agent's path is the one option without a usable default.
  if (!bench::ParseOptions(argc, argv, options) || o.agent.empty()) return std::nullopt;
  return o;
}

// Takes the first three fields, the averages over 1, 5 and 15 minutes; if the file cannot be read
// they stay empty and the run goes on.
std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void printLatencyRow(std::string_view name, const std::vector<double>& micros) {
  // The column widths here have to match the header line that main() prints above the rows.
  fmt::print("  {:<44} {:>9.0f} {:>9.0f} {:>9.0f} {:>7}\n", name, Percentile(micros, 0.5), Percentile(micros, 0.99),
             Mean(micros), micros.size());
}

// Delays are held in microseconds and printed in milliseconds, so 2500 shows as 2.5. The rate
// counts events that arrived, not those that were to be pushed; the last column shows both.
void printEventRow(std::string_view name, const EventRun& run, std::size_t total) {
  fmt::print("  {:<44} {:>10.0f} {:>9.1f} {:>9.1f} {:>9}\n", name, static_cast<double>(run.arrived) / run.seconds,
             Percentile(run.delays, 0.5) / 1e3, Percentile(run.delays, 0.99) / 1e3,
             fmt::format("{}/{}", run.arrived, total));
}

std::string kib(long value) { return fmt::format("{:.1f} MiB", static_cast<double>(value) / 1024); }

int fail(const std::string& what) {
  std::fprintf(stderr, "session_bench: %s\n", what.c_str());
  return 1;
}

// The agent's CPU time so far in seconds; NAN when it cannot be read.
double agentCpu(const bench::AgentProcess& agent) {
  const auto footprint = agent.Read();
  // NAN passes through the later subtractions and divisions, so an unreadable CPU time spoils its
  // own figures and does not end the run.
  return footprint ? footprint->cpuSeconds : NAN;
}

// CPU time spent so far, in seconds: by the whole machine (all cores,
// busy and idle apart) and by this process, the simulators and the server's
// part. The machine is shared, so the agent's rate has to be read beside
// what else ran.
struct CpuUse {
  double machineBusy = 0;
  double machineTotal = 0;
  double self = 0;
};

// Reads the first line of /proc/stat, which sums over all cores in clock ticks since boot; the
// label takes its leading "cpu". The counters are meaningful as differences, so callers take one
// reading before a run and one after it.
CpuUse cpuUse() {
  CpuUse use;
  std::ifstream stat("/proc/stat");
  std::string label;
  stat >> label;
  // user nice system idle iowait irq softirq steal: idle and iowait are idle.
  for (int field = 0; field < 8; ++field) {
    double ticks = 0;
    stat >> ticks;
    use.machineTotal += ticks;
    // Fields count from 0, so 3 is idle and 4 is iowait; both are in the total but not in the busy
    // time.
    if (field != 3 && field != 4) use.machineBusy += ticks;
  }
  // Ticks become seconds: at 100 ticks per second, 250 ticks are 2.5 s.
  const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  use.machineBusy /= tick;
  use.machineTotal /= tick;
  timespec self{};
  // This clock covers all threads of the process, so the simulators' threads are included, while
  // the agent, a child process, is not.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &self);
  use.self = static_cast<double>(self.tv_sec) + static_cast<double>(self.tv_nsec) / 1e9;
  return use;
}

// The two shares have different bases. The machine's total grows by one second per core and
// second, so on 4 cores over 10 s it is about 40 s, and 10 s busy are 25%. The process's share is
// taken of the wall time and can pass 100% when several threads run.
void printCpuUse(const CpuUse& before, const CpuUse& after, double wallSeconds) {
  const double total = after.machineTotal - before.machineTotal;
  fmt::print("  machine: {:.0f}% of all cores busy; this process (simulators, server): {:.0f}% of one core\n",
             total > 0 ? 100 * (after.machineBusy - before.machineBusy) / total : NAN,
             100 * (after.self - before.self) / wallSeconds);
}

// Idle CPU share over `span`, in percent of one core.
std::optional<double> idleCpu(bench::AgentProcess& agent, std::chrono::seconds span) {
  const auto before = agent.Read();
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const auto after = agent.Read();
  if (!before || !after) return std::nullopt;
  return 100 * (after->cpuSeconds - before->cpuSeconds) / Seconds(Clock::now() - start);
}

}  // namespace

// Takes the measurements in a fixed order: the raw stream before the agent exists, the idle
// footprint before any load, then (a), (b), (c) and the footprint after them. The tables are
// printed after the agent has stopped, so printing does not disturb the figures. A failed step
// ends the run with 1.
int main(int argc, char** argv) {
  const auto parsed = parseOptions(argc, argv);
  if (!parsed) {
    usage(argv[0]);
    return 2;
  }
  const Options& options = *parsed;
  // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/session-bench-XXXXXX";
  if (!mkdtemp(pattern)) return fail("no scratch directory");
  const fs::path scratch = pattern;
  fmt::print("session benchmark | agent {} | load average at start {} | {} cores\n", options.agent.string(),
             loadAverage(), std::thread::hardware_concurrency());

  sim::SimOptions controllerOptions;
  controllerOptions.nodes = 20;
  sim::ControllerSim controller(controllerOptions);
  if (auto started = controller.RunInBackground(); !started) return fail(started.error().Message());
  const std::string answer = bench::BenchAnswer();
  // The GET baselines fetch this fixed body, and its size is printed as the controller's reply.
  controller.ScriptPath(std::string(bench::kBenchPath), sim::Fault::body(answer));

  // Shared because the management simulator holds it as its observer while main() makes calls and
  // collects events through it.
  auto role = std::make_shared<ServerRole>();
  sim::MgmtSimOptions mgmtOptions;
  mgmtOptions.recordMessages = false;
  mgmtOptions.observer = role;
  sim::MgmtSim mgmt(mgmtOptions);
  if (auto started = mgmt.Start(); !started) return fail(started.error().Message());

  bench::EchoServer echo;
  // Started before the rounds of (a), which need its port for the WebSocket baseline.
  if (auto started = echo.Start(); !started) return fail(started.error().Message());

  // (c)'s baseline first, while no agent listens on the streams: the
  // simulator's push path read by a plain reader.
  EventRun rawEvents;
  {
    // The reader's thread writes `delays` and `last` without a lock; main() reads them after
    // reader.Stop() has joined that thread.
    ArrivalCount arrived;
    std::vector<double> delays;
    delays.reserve(options.events);
    Clock::time_point last;
    // Declared after the variables its handler refers to, so that on an early return it is
    // destroyed, and its thread joined, before they are.
    bench::RawStreamReader reader;
    auto started = reader.Start(controller.Port(), "/api/stream/topology", [&](std::string_view data) {
      const auto stamp = bench::ParseStamp(data);
      // Lines without a benchmark stamp are other traffic on the stream and count neither as
      // arrivals nor as delays.
      if (!stamp) return;
      last = Clock::now();
      // Nanoseconds to microseconds: a difference of 2500000 ns is stored as 2500.
      delays.push_back(static_cast<double>(bench::SteadyNanos(last) - stamp->sentNs) / 1e3);
      arrived.Add();
    });
    if (!started) return fail(started.error().Message());
    // Waits at most 100 times 10 ms, one second, for the simulator to count the reader as a
    // listener.
    for (int i = 0; i < 100 && controller.Listeners(sim::Stream::topology) == 0; ++i) std::this_thread::sleep_for(10ms);
    const auto [first, complete] = bench::PushEvents(controller, options.events, options.eventWindow, 0, arrived, 10s);
    // Has to come before the results are read: it joins the thread that is still allowed to append
    // to them.
    reader.Stop();
    // The size is taken before the move on the next line empties the vector.
    rawEvents.arrived = delays.size();
    rawEvents.delays = std::move(delays);
    // The span runs from the first push to the last arrival, so it includes the time the last
    // events were under way.
    rawEvents.seconds = Seconds(last - first);
    rawEvents.complete = complete;
  }

  // Declared after the simulators, so on an early return it is destroyed while they still exist.
  bench::AgentProcess agent;
  const auto agentStart = Clock::now();
  if (auto started = agent.Start({options.agent, scratch, mgmt.URL(), controller.URL()}); !started)
    return fail(started.error().Message());
  const auto session = mgmt.WaitSession(60s);
  if (!session) return fail("the agent opened no session within 60 s; see " + agent.LogFile().string());
  if (!role->WaitClaimed(30s)) return fail("the agent was not claimed within 30 s; see " + agent.LogFile().string());
  // Covers starting the process, opening the session and the claim, but not the wait for the event
  // streams below.
  const double claimSeconds = Seconds(Clock::now() - agentStart);
  // Up to 500 times 10 ms, 5 s. Without a listener the events of (c) would reach nobody, so the
  // run ends here and not after the long measurements.
  for (int i = 0; i < 500 && controller.Listeners(sim::Stream::topology) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (controller.Listeners(sim::Stream::topology) == 0) return fail("the agent does not listen on the event streams");

  // The default of 12 s is longer than the 10 s between the agent's releases of memory, so at
  // least one falls before the reading.
  std::this_thread::sleep_for(std::chrono::seconds(options.settleSeconds));
  // The reference for the growth figures in (d), so it has to be read before the first RPC call.
  const auto idle = agent.Read();
  if (!idle) return fail(idle.error().Message());
  std::optional<double> idleCpuPercent;
  if (options.idleSeconds > 0) idleCpuPercent = idleCpu(agent, std::chrono::seconds(options.idleSeconds));

  // (a): rounds of each kind in turn, so that a change of the machine's load
  // falls on all of them alike.
  const std::size_t perRound = std::max<std::size_t>(1, options.calls / options.rounds);
  // Calls ahead of each measured batch, for the agent and for the baselines alike. Their latencies
  // are dropped, but the agent's CPU time per call divides by them too: 4 rounds of 50 + 500 are
  // 2200 calls.
  constexpr std::size_t kWarmUp = 50;
  std::vector<double> agentTimes, keptAlive, fresh, echoTimes;
  std::size_t failedCalls = 0;
  std::string message;
  const double cpuBeforeCalls = agentCpu(agent);
  for (std::size_t round = 0; round < options.rounds; ++round) {
    // One call in flight, so each call waits for the answer to the one before it and the latency
    // holds no queueing among them.
    const auto warm = role->RunCalls(*session, kWarmUp, 1, 30s);
    auto run = role->RunCalls(*session, perRound, 1, 120s);
    if (!warm.complete || !run.complete)
      return fail(fmt::format("RPC calls unanswered ({} of {})", run.answered, perRound));
    // An answer that reports failure does not end the run; it is counted, warm-up included, and
    // shown below the latency table.
    failedCalls += warm.failed + run.failed;
    agentTimes.insert(agentTimes.end(), run.latencies.begin(), run.latencies.end());
    // Sampled once and kept for the later rounds, so the echo carries a message of the same size
    // throughout. It needs a finished batch, which is why the agent's calls come before the
    // baselines.
    if (message.empty()) message = role->SampleAnswer();
    if (message.empty()) return fail("no successful RPC answer; see " + agent.LogFile().string());

    auto http = bench::HttpGetKeptAlive(controller.Port(), bench::kBenchPath, perRound, kWarmUp);
    auto once = bench::HttpGetFreshConnections(controller.Port(), bench::kBenchPath, perRound, kWarmUp);
    auto echoed = bench::WsEcho(echo.Port(), message, perRound, kWarmUp);
    if (!http) return fail(http.error().Message());
    if (!once) return fail(once.error().Message());
    if (!echoed) return fail(echoed.error().Message());
    keptAlive.insert(keptAlive.end(), http->begin(), http->end());
    fresh.insert(fresh.end(), once->begin(), once->end());
    echoTimes.insert(echoTimes.end(), echoed->begin(), echoed->end());
  }

  // The agent is idle while the baselines run, so its CPU time over (a)
  // is that of its own calls, warm-up included.
  const double cpuPerCall =
      (agentCpu(agent) - cpuBeforeCalls) / static_cast<double>(options.rounds * (kWarmUp + perRound));

  // (b)
  const double cpuBeforeThroughput = agentCpu(agent);
  // Read next to the agent's own CPU time on both sides of the run, so that the two cover nearly
  // the same span.
  const CpuUse useBeforeThroughput = cpuUse();
  const auto throughput = role->RunCalls(*session, options.throughputCalls, options.inFlight, 300s);
  if (!throughput.complete)
    return fail(fmt::format("RPC calls unanswered ({} of {})", throughput.answered, options.throughputCalls));

  const double cpuThroughput = agentCpu(agent) - cpuBeforeThroughput;
  const CpuUse useAfterThroughput = cpuUse();

  // (c)
  const double cpuBeforeEvents = agentCpu(agent);
  const CpuUse useBeforeEvents = cpuUse();
  // Comes before the first push, and TakeEvents() after the last; the paced run repeats the pair,
  // which keeps the two runs' delays apart.
  role->ExpectEvents(options.events);
  // Not const, because the paced run assigns both names again through std::tie. The 0 stands where
  // that run passes its rate and leaves this one limited by the window alone.
  auto [firstPush, complete] =
      bench::PushEvents(controller, options.events, options.eventWindow, 0, role->Arrivals(), 10s);
  EventRun agentEvents = role->TakeEvents(firstPush);
  // Whether the events all arrived is known to PushEvents() and not to the role, so it is added
  // here.
  agentEvents.complete = complete;
  const double cpuEvents = agentCpu(agent) - cpuBeforeEvents;
  const CpuUse useAfterEvents = cpuUse();
  EventRun pacedEvents;
  // The same condition guards the row in the table, since a run that was left out has no duration
  // to divide by.
  if (options.pacedRate > 0 && options.pacedEvents > 0) {
    role->ExpectEvents(options.pacedEvents);
    std::tie(firstPush, complete) = bench::PushEvents(controller, options.pacedEvents, options.eventWindow,
                                                      options.pacedRate, role->Arrivals(), 10s);
    pacedEvents = role->TakeEvents(firstPush);
    pacedEvents.complete = complete;
  }

  // (d)
  std::this_thread::sleep_for(std::chrono::seconds(options.settleSeconds));
  // Read after the same settling time as `idle`, so that the difference shows memory kept and not
  // memory waiting to be released.
  const auto loaded = agent.Read();
  if (!loaded) return fail(loaded.error().Message());
  // The burst of (b) five times more: memory the allocator kept after the
  // first bursts is reused, so only a leak keeps growing the process.
  std::vector<long> repeatedKiB;
  // Each burst is as large as (b) and is followed by the settling time. Five readings tell a level
  // from a trend: 7000, 7100, 7100, 7100, 7100 has levelled off, while a steady rise points to a
  // leak.
  for (int burst = 0; burst < 5; ++burst) {
    const auto again = role->RunCalls(*session, options.throughputCalls, options.inFlight, 300s);
    if (!again.complete)
      return fail(fmt::format("RPC calls unanswered ({} of {})", again.answered, options.throughputCalls));
    std::this_thread::sleep_for(std::chrono::seconds(options.settleSeconds));
    const auto after = agent.Read();
    if (!after) return fail(after.error().Message());
    repeatedKiB.push_back(after->rssKiB);
  }
  const auto stripped = bench::StrippedSize(options.agent, scratch);
  // Selects the overloads that report through an error code instead of throwing; the removal of
  // the scratch directory at the end uses it again.
  std::error_code sizeError;
  const auto unstripped = fs::file_size(options.agent, sizeError);
  const auto loadAtEnd = loadAverage();
  // Taken while the agent still runs, because the table that shows it is printed after the stop.
  const pid_t agentPid = agent.Pid();
  // Comes before the log is read, so that the lines written during shutdown are counted as well.
  const auto stopTime = agent.Stop(15s);

  std::size_t logLines = 0, errorLines = 0;
  {
    std::ifstream log(agent.LogFile());
    // The increment runs after the body, so each line read is counted once. Errors are found by
    // their exact JSON text, so a log format with a space after the colon would count none.
    for (std::string line; std::getline(log, line); ++logLines)
      if (line.find(R"("level":"error")") != std::string::npos) ++errorLines;
  }

  fmt::print(
      "\nagent claimed {:.2f} s after start; RPC answer {} bytes of controller reply, {} bytes on the "
      "WebSocket\n",
      claimSeconds, answer.size(), message.size());
  fmt::print(
      "\n(a) RPC round trip: {} sequential calls in {} rounds (each after {} warm-up calls), interleaved "
      "with the baselines\n",
      agentTimes.size(), options.rounds, kWarmUp);
  fmt::print("  {:<44} {:>9} {:>9} {:>9} {:>7}\n", "", "p50 us", "p99 us", "mean us", "calls");
  printLatencyRow("agent: 151 sent -> 451 received (server side)", agentTimes);
  printLatencyRow("HTTP GET to the simulator, one kept-alive conn", keptAlive);
  printLatencyRow("WebSocket echo, deflate, same message size", echoTimes);
  printLatencyRow("HTTP GET, a new connection per call", fresh);
  // The two hops follow each other within a call, so their medians are added. With 80 us for the
  // GET and 70 us for the echo, an agent median of 225 us gives 225 / 150 = 1.50, which still
  // meets the target.
  const double hops = Percentile(keptAlive, 0.5) + Percentile(echoTimes, 0.5);
  const double ratio = Percentile(agentTimes, 0.5) / hops;
  fmt::print("  agent p50 / (HTTP kept-alive p50 + echo p50) = {:.0f} / {:.0f} = {:.2f}  (target <= 1.5: {})\n",
             Percentile(agentTimes, 0.5), hops, ratio, ratio <= 1.5 ? "met" : "NOT met");
  // The stricter comparison for the agent's own work: its HTTP client connects anew for each call,
  // so that cost belongs to the hop here.
  fmt::print("  agent p50 / (HTTP new-connection p50 + echo p50) = {:.2f}\n",
             Percentile(agentTimes, 0.5) / (Percentile(fresh, 0.5) + Percentile(echoTimes, 0.5)));
  fmt::print("  agent CPU time per call: {:.0f} us\n", cpuPerCall * 1e6);
  fmt::print("  failed answers (751 or unknown id): {}\n", failedCalls);

  fmt::print("\n(b) RPC throughput: {} calls, {} in flight\n", options.throughputCalls, options.inFlight);
  fmt::print("  {:.0f} calls/s; per call p50 {:.0f} us, p99 {:.0f} us; failed {}\n",
             static_cast<double>(throughput.answered) / throughput.seconds, Percentile(throughput.latencies, 0.5),
             Percentile(throughput.latencies, 0.99), throughput.failed);
  // CPU seconds become microseconds per call: 2 s over 10000 calls are 200 us. The share of a core
  // divides the same 2 s by the duration of the run.
  fmt::print("  agent CPU: {:.0f} us per call, {:.0f}% of one core over the run\n",
             cpuThroughput * 1e6 / static_cast<double>(options.throughputCalls),
             100 * cpuThroughput / throughput.seconds);
  printCpuUse(useBeforeThroughput, useAfterThroughput, throughput.seconds);
  // With one call in flight the rate is the inverse of the latency: a median of 250 us gives 4000
  // calls/s.
  fmt::print("  sequential for comparison: {:.0f} calls/s (1 / agent p50 of (a))\n", 1e6 / Percentile(agentTimes, 0.5));

  fmt::print(
      "\n(c) Event forwarding: EVENT_ADD_NODE on the topology stream -> 650 at the server; at most {} pushed "
      "and not yet arrived\n",
      options.eventWindow);
  fmt::print("  {:<44} {:>10} {:>9} {:>9} {:>9}\n", "", "events/s", "p50 ms", "p99 ms", "arrived");
  printEventRow("agent, as fast as it takes them", agentEvents, options.events);
  if (options.pacedRate > 0 && options.pacedEvents > 0)
    printEventRow(fmt::format("agent, pushed at {:.0f}/s", options.pacedRate), pacedEvents, options.pacedEvents);
  printEventRow("simulator stream read raw (baseline)", rawEvents, options.events);
  const double eventRate = static_cast<double>(agentEvents.arrived) / agentEvents.seconds;
  // The lower bound of 1 avoids a division by zero when no event arrived.
  fmt::print("  agent CPU (unpaced run): {:.0f} us per event, {:.0f}% of one core\n",
             cpuEvents * 1e6 / static_cast<double>(std::max<std::size_t>(1, agentEvents.arrived)),
             100 * cpuEvents / agentEvents.seconds);
  printCpuUse(useBeforeEvents, useAfterEvents, agentEvents.seconds);
  // The target needs a complete run as well as the rate, because events lost on the way do not
  // lower a rate computed from those that arrived.
  fmt::print("  agent / raw stream = {:.2f}; target >= 20000 events/s: {}\n",
             eventRate / (static_cast<double>(rawEvents.arrived) / rawEvents.seconds),
             agentEvents.complete && eventRate >= 20000 ? "met" : "NOT met");
  if (!agentEvents.complete || !rawEvents.complete)
    fmt::print("  some events did not arrive within 10 s of stalling\n");

  fmt::print("\n(d) Footprint of the agent process (pid {})\n", agentPid);
  // The limit is strict and in KiB: 8191 meets it, 8192 does not.
  fmt::print("  RSS connected and idle (claimed, {} s settled):  {}  (target < 8 MiB: {})\n", options.settleSeconds,
             kib(idle->rssKiB), idle->rssKiB < 8 * 1024 ? "met" : "NOT met");
  fmt::print("    of which anonymous {}, pages of the program and its libraries {}\n", kib(idle->anonKiB),
             kib(idle->fileKiB));
  fmt::print("    proportional set size {}, pages of its own (no other process maps them) {}\n", kib(idle->pssKiB),
             kib(idle->privateKiB));
  // The sign is printed, so 6000 KiB after 6100 shows as -100; no change or a decrease meets the
  // target.
  fmt::print(
      "  RSS after (a)-(c), {} s settled:                 {}  (growth {:+} KiB, target none: {}; peak during load "
      "{})\n",
      options.settleSeconds, kib(loaded->rssKiB), loaded->rssKiB - idle->rssKiB,
      loaded->rssKiB <= idle->rssKiB ? "met" : "NOT met", kib(loaded->peakRssKiB));
  fmt::print("    of which anonymous {} (growth {:+} KiB), pages of the program and its libraries {}\n",
             kib(loaded->anonKiB), loaded->anonKiB - idle->anonKiB, kib(loaded->fileKiB));
  fmt::print("  RSS after (b) five times more, {} s settled each: {} KiB\n", options.settleSeconds,
             fmt::join(repeatedKiB, ", "));
  if (idleCpuPercent)
    fmt::print("  CPU while idle over {} s:                         {:.3f}%  (target < 0.1%: {})\n",
               options.idleSeconds, *idleCpuPercent, *idleCpuPercent < 0.1 ? "met" : "NOT met");
  else
    fmt::print("  CPU while idle: not measured (--idle-seconds 0)\n");
  fmt::print("  CPU used in all: {:.2f} s\n", loaded->cpuSeconds);
  // Sizes are bytes divided by 2^20. A failure to strip the binary replaces this one line and
  // leaves the other results as they are.
  if (stripped)
    fmt::print("  binary: {:.2f} MiB stripped ({:.2f} MiB as built)\n", static_cast<double>(*stripped) / (1 << 20),
               static_cast<double>(unstripped) / (1 << 20));
  else
    fmt::print("  binary: {}\n", stripped.error().Message());
  // An empty stop time means the agent outlasted the 15 s limit and was killed.
  if (stopTime)
    fmt::print("  stopped by SIGTERM in {} ms\n", stopTime->count());
  else
    fmt::print("  did NOT stop within 15 s of SIGTERM (killed)\n");
  fmt::print("  log: {} lines, {} at error level\n", logLines, errorLines);
  fmt::print("\nload average at end {}\n", loadAtEnd);

  // The directory holds the agent's log, output and data, so --keep is the way to look at them
  // after a finished run.
  if (options.keep)
    fmt::print("kept: {}\n", scratch.string());
  else
    fs::remove_all(scratch, sizeError);
  // The status tells that the measurements were completed; a target printed as NOT met does not
  // change it.
  return 0;
}

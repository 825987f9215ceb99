// The agent's CPU per unit of work: the real agent program as a child
// process, between the management-server simulator (in this process,
// playing the server) and the controller simulator, doing four kinds of work
// one after the other, each beside the same work done the cheapest other
// way in the same run; then the agent's memory. Prints one table;
// bench/README.md explains the rows.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/figures.hpp"
#include "bench/options.hpp"
#include "bench/rpc_call.hpp"
#include "bench/server_role.hpp"
#include "bench/session_agent.hpp"
#include "bench/session_baselines.hpp"
#include "bench/work_bulk.hpp"
#include "bench/work_events.hpp"
#include "bench/work_row.hpp"
#include "bench/work_rpc.hpp"
#include "bench/work_session.hpp"
#include "bench/work_stats.hpp"
#include "sim/controller_sim.hpp"
#include "sim/mesh.hpp"
#include "sim/mgmt_sim.hpp"

namespace {

namespace bench = dravik::bench;
namespace fs = std::filesystem;
namespace sim = dravik::sim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The defaults describe a full run, and parseOptions overwrites only what the command line names.
// Two fields are filled in by main instead: `bulk.scratch` once the scratch directory exists, and
// `rpc.echoPort` once the echo server has started.
struct Options {
  fs::path agent;
  std::size_t bulkNodes = 10000;
  bench::BulkOptions bulk;
  bench::EventOptions events;
  bench::RpcOptions rpc;
  std::size_t statsDevices = 100;
  bench::StatsOptions stats;
  int settleSeconds = 12;  // the agent hands freed memory back every 10 s
  bool keep = false;
};

void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --agent PATH [--bulk-nodes N] [--bulk-requests N] [--bulk-warm-up N] [--jq-runs N]\n"
               "          [--events N] [--event-window N] [--calls N] [--burst-calls N] [--in-flight N]\n"
               "          [--stats-devices N] [--stats-batches N] [--stats-spacing-ms MS] [--stats-baseline-runs N]\n"
               "          [--settle-seconds S] [--keep]\n",
               program);
}

// Each table entry names a flag, says whether it takes a value, and holds a lambda that writes
// into `o` by reference, so the table is of use only while `o` lives. An empty result stands for a
// refused command line or a missing --agent; main answers it with the usage text.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  // Raises 0 to 1, since these counts serve as divisors and run lengths: `--calls 0` makes one
  // call. --bulk-warm-up and --burst-calls use std::stoul directly, because 0 has a meaning there:
  // no warm-up, and no burst row.
  const auto count = [](const std::string& v) { return std::max<std::size_t>(1, std::stoul(v)); };
  const bench::Option options[] = {
      {"--keep", false, [&](const std::string&) { o.keep = true; }},
      {"--agent", true, [&](const std::string& v) { o.agent = v; }},
      {"--bulk-nodes", true, [&](const std::string& v) { o.bulkNodes = count(v); }},
      {"--bulk-requests", true, [&](const std::string& v) { o.bulk.requests = count(v); }},
      {"--bulk-warm-up", true, [&](const std::string& v) { o.bulk.warmUp = std::stoul(v); }},
      {"--jq-runs", true, [&](const std::string& v) { o.bulk.baselineRuns = count(v); }},
      {"--events", true, [&](const std::string& v) { o.events.events = count(v); }},
      {"--event-window", true, [&](const std::string& v) { o.events.window = count(v); }},
      {"--calls", true, [&](const std::string& v) { o.rpc.calls = count(v); }},
      {"--burst-calls", true, [&](const std::string& v) { o.rpc.burstCalls = std::stoul(v); }},
      {"--in-flight", true, [&](const std::string& v) { o.rpc.inFlight = count(v); }},
      {"--stats-devices", true, [&](const std::string& v) { o.statsDevices = count(v); }},
      {"--stats-batches", true, [&](const std::string& v) { o.stats.batches = count(v); }},
      {"--stats-spacing-ms", true,
       [&](const std::string& v) { o.stats.spacing = std::chrono::milliseconds(count(v)); }},
      {"--stats-baseline-runs", true, [&](const std::string& v) { o.stats.baselineRuns = count(v); }},
      {"--settle-seconds", true, [&](const std::string& v) { o.settleSeconds = std::stoi(v); }},
  };
  if (!bench::ParseOptions(argc, argv, options) || o.agent.empty()) return std::nullopt;
  return o;
}

// Returns the exit code instead of exiting, so that main can write `return fail(...)` and its
// locals, the agent and the simulators among them, are still destroyed. The scratch directory is
// not removed on this path.
int fail(const std::string& what) {
  std::fprintf(stderr, "work_bench: %s\n", what.c_str());
  return 1;
}

// Takes KiB as the footprints hold them: 1536 becomes "1.5 MiB".
std::string mib(long kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024); }

// The first `count` devices the controller reports online: those have
// stats, and the agent reports only on online devices.
std::vector<std::string> onlineDevices(const sim::ControllerSim& controller, std::size_t count) {
  std::vector<std::string> macs;
  // Held in a named local so that it outlives the loop over its nodes.
  const sim::Mesh mesh = controller.Topology();
  for (const auto& node : mesh.Nodes()) {
    if (macs.size() < count && node.Online()) macs.push_back(node.mac);
  }
  // May hold fewer than `count` entries; main compares the size and gives up in that case.
  return macs;
}

// Searches the text and does not parse it: a line counts once if it contains the level member
// spelled exactly like this, with no space after the colon. A log that cannot be opened gives 0.
std::size_t errorLines(const fs::path& log) {
  std::ifstream file(log);
  std::size_t lines = 0;
  for (std::string line; std::getline(file, line);)
    if (line.find(R"("level":"error")") != std::string::npos) ++lines;
  return lines;
}

// The readings stand in the order main takes them, and printMemory compares them with each other.
// `idle` and `rested` each follow a settle time of the same length, while `bulkStart` and
// `bulkEnd` enclose row 1.
struct Memory {
  bench::Footprint idle;
  bench::Footprint bulkStart;  // just after the peak was set back
  bench::Footprint bulkEnd;
  bool peakReset = false;
  bench::Footprint rested;
};

void printMemory(const Memory& memory, std::size_t topologyBytes, int settleSeconds, pid_t pid) {
  fmt::print("\nmemory of the agent process (pid {}), from /proc/PID/status and smaps_rollup\n", pid);
  const auto& idle = memory.idle;
  fmt::print("  idle, claimed and {} s settled: VmRSS {} (RssAnon {}, RssFile {}; Pss {}, own pages {})\n",
             settleSeconds, mib(idle.rssKiB), mib(idle.anonKiB), mib(idle.fileKiB), mib(idle.pssKiB),
             mib(idle.privateKiB));
  // With the high-water mark set back, the peak belongs to row 1 and is measured from the RSS at
  // that row's start. Without that, the mark covers the agent's whole life so far, and the idle
  // RSS is the base.
  const long base = memory.peakReset ? memory.bulkStart.rssKiB : idle.rssKiB;
  const long above = memory.bulkEnd.peakRssKiB - base;
  // KiB become bytes before the division. A peak 20480 KiB above the base with a topology of
  // 10,000,000 bytes gives 20971520 / 10000000 = 2.10, which misses the target of 2.
  const double multiple = static_cast<double>(above) * 1024 / static_cast<double>(topologyBytes);
  if (memory.peakReset)
    fmt::print("  row 1 starts at VmRSS {}, VmHWM {} (set back through clear_refs)\n", mib(memory.bulkStart.rssKiB),
               mib(memory.bulkStart.peakRssKiB));
  else
    fmt::print("  clear_refs refused: the peak below is VmHWM since the agent started\n");
  fmt::print("  peak during row 1 (VmHWM): {}, {} above {} = {:.2f} x the topology ({:.2f} MB); target <= 2x: {}\n",
             mib(memory.bulkEnd.peakRssKiB), mib(above), memory.peakReset ? "VmRSS at its start" : "idle VmRSS",
             multiple, static_cast<double>(topologyBytes) / 1e6, multiple <= 2 ? "met" : "NOT met");
  const auto& rested = memory.rested;
  // The `+` in the format prints the sign either way, so an agent that ends smaller than it idled
  // shows a negative difference.
  fmt::print("  after all rows and {} s of rest: VmRSS {} ({:+} KiB over idle), RssAnon {} ({:+} KiB over idle)\n",
             settleSeconds, mib(rested.rssKiB), rested.rssKiB - idle.rssKiB, mib(rested.anonKiB),
             rested.anonKiB - idle.anonKiB);
}

}  // namespace

// The order of the steps is part of the measurement: simulators, raw stream baseline, agent, idle
// footprint, rows 1 to 4, second rest, stop, report. The table is printed only at the end, so a
// failed step ends the run without one. The exit code is 2 for bad usage, 1 for a failed step and
// 0 after a report, even if a target was missed.
int main(int argc, char** argv) {
  auto parsed = parseOptions(argc, argv);
  if (!parsed) {
    usage(argv[0]);
    return 2;
  }
  Options& options = *parsed;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/work-bench-XXXXXX";
  if (!mkdtemp(pattern)) return fail("no scratch directory");
  const fs::path scratch = pattern;
  options.bulk.scratch = scratch;
  fmt::print("work benchmark | agent {} | {} cores\n", options.agent.string(), std::thread::hardware_concurrency());

  // Row 1's topology, the answer of a controller of that size: the agent's
  // controller answers getTopology with it during that row only, as the
  // stats of row 4 want a network of the size of one batch.
  const std::string topology = sim::Mesh::Generate(options.bulkNodes, 1).TopologyJson();

  sim::SimOptions controllerOptions;
  // The default of 100 devices gives 100 * 3 / 2 = 150 nodes, of which at least 100 have to be
  // online to pass the check below.
  controllerOptions.nodes = options.statsDevices * 3 / 2;  // a few never come up, some are offline
  sim::ControllerSim controller(controllerOptions);
  if (auto started = controller.RunInBackground(); !started) return fail(started.error().Message());
  // Fixes the answer on the path row 3 uses, both through the agent and in its plain HTTP
  // baseline. Nothing in main clears it, so it stays set for the whole run.
  controller.ScriptPath(std::string(bench::kBenchPath), sim::Fault::body(bench::BenchAnswer()));
  const auto macs = onlineDevices(controller, options.statsDevices);
  if (macs.size() < options.statsDevices)
    return fail(fmt::format("the controller has {} devices online, fewer than {}", macs.size(), options.statsDevices));

  auto role = std::make_shared<bench::ServerRole>();
  sim::MgmtSimOptions mgmtOptions;
  mgmtOptions.recordMessages = false;
  // The simulator and the rows work on the same role object: what the simulator reports to its
  // observer is what the rows later wait for through `work.role`.
  mgmtOptions.observer = role;
  sim::MgmtSim mgmt(mgmtOptions);
  if (auto started = mgmt.Start(); !started) return fail(started.error().Message());
  bench::EchoServer echo;
  if (auto started = echo.Start(); !started) return fail(started.error().Message());
  options.rpc.echoPort = echo.Port();

  // Row 2's baseline first, while no agent reads the stream.
  auto rawStream = bench::MeasureRawStream(controller, options.events);
  if (!rawStream) return fail(rawStream.error().Message());

  // Declared after the simulators, so on an early return the agent is destroyed first, while the
  // servers it talks to still exist.
  bench::AgentProcess agent;
  // Taken before Start, so the reported time covers launching the process, opening the session and
  // being claimed.
  const auto agentStart = Clock::now();
  if (auto started = agent.Start({options.agent, scratch, mgmt.URL(), controller.URL()}); !started)
    return fail(started.error().Message());
  const auto session = mgmt.WaitSession(60s);
  if (!session) return fail("the agent opened no session within 60 s; see " + agent.LogFile().string());
  if (!role->WaitClaimed(30s)) return fail("the agent was not claimed within 30 s; see " + agent.LogFile().string());
  const double claimSeconds = bench::Seconds(Clock::now() - agentStart);
  // Polls for up to 500 * 10 ms = 5 s. Row 2 pushes its events into this stream, so measuring must
  // not begin before the agent listens there.
  for (int i = 0; i < 500 && controller.Listeners(sim::Stream::topology) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (controller.Listeners(sim::Stream::topology) == 0) return fail("the agent does not listen on the event streams");
  bench::WorkSession work{agent, *session, *role, controller};

  Memory memory;
  // The same wait comes before the last reading too, so that the growth printed at the end
  // compares two equally rested states.
  std::this_thread::sleep_for(std::chrono::seconds(options.settleSeconds));
  // Writes to `into` only on success and returns whether it did, so that each caller can stop at
  // once and printMemory is not handed default values.
  const auto read = [&](bench::Footprint& into) {
    auto footprint = agent.Read();
    if (footprint) into = *footprint;
    return footprint.has_value();
  };
  if (!read(memory.idle)) return fail("the agent's footprint cannot be read");

  std::vector<bench::WorkRow> rows;
  // The order matters here: set the peak back, read the start, run the row. A refusal is no error,
  // as printMemory then falls back to the idle RSS.
  memory.peakReset = agent.ResetPeak().has_value();
  if (!read(memory.bulkStart)) return fail("the agent's footprint cannot be read");
  auto bulk = bench::MeasureBulk(work, topology, options.bulk);
  if (!bulk) return fail(bulk.error().Message());
  // Has to be read before row 2 begins, because later rows could push the high-water mark further
  // up.
  if (!read(memory.bulkEnd)) return fail("the agent's footprint cannot be read");
  rows.push_back(std::move(*bulk));

  auto events = bench::MeasureForwarding(work, *rawStream, options.events);
  if (!events) return fail(events.error().Message());
  rows.push_back(std::move(*events));

  auto rpc = bench::MeasureRpc(work, options.rpc);
  if (!rpc) return fail(rpc.error().Message());
  // Row 3 brings one or two table rows, the second only if burst calls were asked for.
  for (auto& row : *rpc) rows.push_back(std::move(row));

  auto stats = bench::MeasureStats(work, macs, options.stats);
  if (!stats) return fail(stats.error().Message());
  rows.push_back(std::move(*stats));

  std::this_thread::sleep_for(std::chrono::seconds(options.settleSeconds));
  if (!read(memory.rested)) return fail("the agent's footprint cannot be read");
  // Saved before Stop, because the report that names the process is printed after it has ended.
  const pid_t agentPid = agent.Pid();
  const auto stopTime = agent.Stop(15s);

  fmt::print(
      "agent claimed {:.2f} s after start; agent CPU is utime + stime from /proc/PID/stat over each "
      "measured loop\n\n",
      claimSeconds);
  bench::PrintTable(rows);
  printMemory(memory, topology.size(), options.settleSeconds, agentPid);
  fmt::print("\nagent log: {} lines at error level; {}\n", errorLines(agent.LogFile()),
             stopTime ? fmt::format("stopped by SIGTERM in {} ms", stopTime->count())
                      : std::string("did NOT stop within 15 s of SIGTERM (killed)"));

  // Taking an error code keeps a failed removal from throwing once the report is out; the exit
  // code stays 0.
  std::error_code removeError;
  if (options.keep)
    fmt::print("kept: {}\n", scratch.string());
  else
    fs::remove_all(scratch, removeError);
  return 0;
}

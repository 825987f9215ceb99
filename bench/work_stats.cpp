/*
 * Measures one batch size of stats requests two ways and packs both into a single table row. The
 * agent's side sends requests through the session, collects the answers from the server role and
 * reads the agent's CPU time before and after the measured run. The baseline then issues the
 * controller requests directly from the calling thread and reads that thread's own CPU clock. The
 * first failure on either side ends the measurement and is returned in place of a row.
 */
#include "bench/work_stats.hpp"

#include <array>
#include <thread>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench/figures.hpp"
#include "bench/json_members.hpp"
#include "bench/raw_request.hpp"

namespace dravik::bench {
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kStatsReply = 404;
// Kept beside the stats reply; when one arrives, the type check in spacedBatches ends the run with
// an error that names it.
constexpr unsigned kNoStats = 704;
// The agent waits this long after an on-demand request before it asks the
// controller; it is no work of its own.
constexpr double kAgentWaitSeconds = 1.0;

// The four tables and the one field that statsRequestText asks for. checkReply looks each of them
// up, so the two lists must change together.
constexpr std::array kTableKeys = {"link_stats", "radio_stats", "ethernet_stats", "link_mean_stats",
                                   "status_dump.version"};

// Joins the addresses into a JSON array: a and b give ["a","b"], an empty list gives []. Nothing
// is escaped, so an entry must not contain a quote or a backslash.
std::string quotedList(const std::vector<std::string>& macs) {
  std::vector<std::string> quoted;
  for (const auto& mac : macs) quoted.push_back(fmt::format(R"("{}")", mac));
  return fmt::format("[{}]", fmt::join(quoted, ","));
}

std::string statsRequestText(const std::vector<std::string>& macs) {
  // Doubled braces are fmt's escapes for literal ones; the single pair after "macs" is the only
  // placeholder.
  return fmt::format(
      R"({{"msgType":104,"stats":[{{"fields":["status_dump.version"],"tables":{{"link_stats":[],"radio_stats":[],)"
      R"("ethernet_stats":[],"link_mean_stats":[]}}}}],"macs":{}}})",
      quotedList(macs));
}

// That the reply holds a record per device and every table for some device.
Expected<std::size_t> checkReply(const std::string& text, std::size_t devices) {
  // With an error code the parser reports malformed text as a value, so it becomes an Expected
  // error and not an exception.
  boost::system::error_code error;
  const json::value reply = json::parse(text, error);
  if (error) return Errorf("the stats reply is not JSON: {}", error.message());
  const json::value* stats = Member(reply, "stats");
  const json::value* tables = stats ? Member(*stats, "devices_tables") : nullptr;
  if (!tables || !tables->is_array()) return Error("the stats reply holds no devices_tables");
  const auto& records = tables->get_array();
  if (records.size() != devices)
    return Errorf("the stats reply holds {} records for {} devices", records.size(), devices);
  // A table may be absent from some records, as one record holding the key is enough. An empty
  // batch passes the count check with zero records but fails here on the first key.
  for (const char* key : kTableKeys) {
    bool found = false;
    for (const auto& record : records) found = found || Member(record, key) != nullptr;
    if (!found) return Errorf("no record of the stats reply holds {}", key);
  }
  return records.size();
}

struct AgentBatches {
  PerUnit perUnit;
  std::size_t replyBytes = 0;
};

// Sends `count` requests `spacing` apart and waits for their answers;
// the walls, in order, are each answer's time less the agent's wait.
Expected<std::vector<double>> spacedBatches(WorkSession& work, const std::string& request, std::size_t count,
                                            std::chrono::milliseconds spacing, std::string& lastReply) {
  // Answers carry no link back to their request here: the i-th answer is paired with the i-th send
  // time, which relies on answers coming in sending order.
  std::vector<Clock::time_point> sent;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    sent.push_back(Clock::now());
    work.session.Send(request);
    // The deadline is counted from the start and not from the last send, so time spent in Send()
    // does not add up. At 50 ms spacing the third request goes out at about 100 ms.
    std::this_thread::sleep_until(start + spacing * (i + 1));
  }
  std::vector<double> walls;
  for (std::size_t i = 0; i < count; ++i) {
    // Reading begins only after the last send. That does not stretch the walls, because each reply
    // carries its own arrival time. The 30 s limit applies to each wait, not to the whole run.
    auto reply = work.role.WaitReply(30s);
    if (!reply) return Errorf("{} of {} stats requests unanswered within 30 s", count - i, count);
    if (reply->type != kStatsReply) return Errorf("a stats request was answered {}", reply->type);
    // A request sent at 0.100 s and answered at 1.112 s counts as 0.012 s.
    walls.push_back(Seconds(reply->arrived - sent[i]) - kAgentWaitSeconds);
    if (i + 1 == count) lastReply = std::move(reply->text);
  }
  return walls;
}

Expected<AgentBatches> agentBatches(WorkSession& work, const std::vector<std::string>& macs,
                                    const StatsOptions& options) {
  const std::string request = statsRequestText(macs);
  work.role.KeepReplies({kStatsReply, kNoStats});
  std::string lastReply;
  // The warm-up returns only once its answers are all in, so its work is finished before the first
  // CPU reading.
  if (auto warm = spacedBatches(work, request, options.warmUp, options.spacing, lastReply); !warm) return warm.error();
  auto cpuBefore = AgentCpu(work.agent);
  if (!cpuBefore) return cpuBefore.error();
  auto walls = spacedBatches(work, request, options.batches, options.spacing, lastReply);
  if (!walls) return walls.error();
  auto cpuAfter = AgentCpu(work.agent);
  if (!cpuAfter) return cpuAfter.error();
  if (auto checked = checkReply(lastReply, macs.size()); !checked) return checked.error();
  // The CPU difference covers everything the agent process did during the run, shared evenly: 0.4
  // s over 100 batches gives 4 ms each. At least one batch is needed, as the count is the divisor.
  return AgentBatches{{(*cpuAfter - *cpuBefore) / static_cast<double>(options.batches), Percentile(*walls, 0.5)},
                      lastReply.size()};
}

struct RawBatches {
  PerUnit six;
  PerUnit seven;  // with the topology read for the list of online devices
  std::size_t bytes = 0;
};

// The requests of one batch, as the agent makes them for an on-demand
// request: no time window on any table.
Expected<std::size_t> rawBatch(RawRequester& requester, const std::string& body) {
  // Sums what the six requests return; the topology answer that rawBatches reads later is not part
  // of it.
  std::size_t bytes = 0;
  for (const char* path : {"/local/getAggrSystemStats", "/local/getAggrLinkStats", "/local/getAggrRadioStats",
                           "/local/getAggrNetworkStats", "/local/getAggrMeanLinks"}) {
    auto size = requester.Get(path, body);
    if (!size) return size.error();
    bytes += *size;
  }
  auto dump = requester.Get("/api/v2/getCtrlStatusDump", "");
  if (!dump) return dump.error();
  return bytes + *dump;
}

Expected<RawBatches> rawBatches(WorkSession& work, const std::vector<std::string>& macs, const StatsOptions& options) {
  constexpr std::size_t kWarmUp = 3;
  RawRequester requester(work.controller.Port());
  const std::string body = fmt::format(R"({{"macs":{},"params":[]}})", quotedList(macs));
  RawBatches result;
  std::vector<double> sixWalls, sevenWalls;
  double sixCpu = 0, sevenCpu = 0;
  // Warm-up passes run the same requests and can fail the measurement like any other; only their
  // figures are dropped.
  for (std::size_t i = 0; i < kWarmUp + options.baselineRuns; ++i) {
    const double cpu0 = ThreadCpuSeconds();
    const auto start = Clock::now();
    auto bytes = rawBatch(requester, body);
    if (!bytes) return bytes.error();
    const double cpu1 = ThreadCpuSeconds();
    const auto sixDone = Clock::now();
    // Coming last, the topology read lets one pass serve both baselines: the first stops before
    // it, the second spans all seven requests from the same starting point.
    auto topology = requester.Get("/api/v2/getTopology", "");
    if (!topology) return topology.error();
    const double cpu2 = ThreadCpuSeconds();
    if (i < kWarmUp) continue;
    result.bytes = *bytes;
    sixCpu += cpu1 - cpu0;
    sevenCpu += cpu2 - cpu0;
    sixWalls.push_back(Seconds(sixDone - start));
    sevenWalls.push_back(Seconds(Clock::now() - start));
  }
  const auto runs = static_cast<double>(options.baselineRuns);
  // Mean CPU and median wall, the same reduction as on the agent's side, so that the columns
  // compare.
  result.six = {sixCpu / runs, Percentile(sixWalls, 0.5)};
  result.seven = {sevenCpu / runs, Percentile(sevenWalls, 0.5)};
  return result;
}

}  // namespace

Expected<WorkRow> MeasureStats(WorkSession& work, const std::vector<std::string>& macs, const StatsOptions& options) {
  auto agent = agentBatches(work, macs, options);
  if (!agent) return agent.error();
  auto raw = rawBatches(work, macs, options);
  if (!raw) return raw.error();

  WorkRow row;
  row.name = fmt::format("4 stats (104), {} devices", macs.size());
  row.unit = "batch";
  row.agent = agent->perUnit;
  row.baselines.push_back({"same 6 requests raw", raw->six});
  row.baselines.push_back({"+ getTopology (online list)", raw->seven});
  // In seconds per batch like the measured CPU figures, so 5 ms.
  row.cpuBudget = 5e-3;
  // The "1 s wait" and "three warm-up" in these texts are written out by hand; they must follow
  // kAgentWaitSeconds and kWarmUp when those change.
  row.notes = {
      fmt::format("four tables and the status dump; the controller's answers {:.0f} KiB per batch, the 404 reply "
                  "{:.0f} KiB with a record per device",
                  static_cast<double>(raw->bytes) / 1024, static_cast<double>(agent->replyBytes) / 1024),
      fmt::format("agent: {} requests {} ms apart after {} warm-up; CPU is the mean; wall the median from 104 sent "
                  "to 404 read, less the agent's fixed 1 s wait before it asks the controller",
                  options.batches, options.spacing.count(), options.warmUp),
      fmt::format("baseline: {} runs after three warm-up, a new connection per request, CPU of the calling thread; "
                  "the agent also reads the topology for the list of online devices (second baseline)",
                  options.baselineRuns),
  };
  return row;
}

}  // namespace dravik::bench

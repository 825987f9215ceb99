/*
 * Times bulk requests sent through the agent and the same selection made by curl and jq, and gives
 * out a row only if both selected the same. agentRequests sends over the session and waits for
 * each reply at the server's role, while curlThroughJq fetches the same path straight from the
 * controller. The last reply of the one and the output file of the other meet in sameSelection.
 * The scripted topology has to stay in place through both measurements, and the caller must have
 * set the scratch directory.
 */
#include "bench/work_bulk.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "bench/child_run.hpp"
#include "bench/figures.hpp"
#include "bench/json_members.hpp"

namespace dravik::bench {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTopologyPath = "/api/v2/getTopology";
constexpr unsigned kBulkReply = 450;
constexpr unsigned kBulkFailure = 750;

// The template and the jq program select the same members.
constexpr std::string_view kTemplate =
    R"({"nodes":[{"name":1,"mac_addr":1,"status":1,"golay_idx":{"*":1}}],"sites":[{"name":1,"location":{"*":1}}]})";
// The `with_entries` steps drop null members, so {"a":1,"b":null} becomes {"a":1}. The agent's
// reply has to leave them out as well, or the comparison fails.
constexpr std::string_view kJqFilter =
    "{nodes: [.nodes[] | {name, mac_addr, status, golay_idx: (.golay_idx | with_entries(select(.value != null)))}], "
    "sites: [.sites[] | {name, location: (.location | with_entries(select(.value != null)))}]}";

// The doubled braces are fmt's escape for single ones. The template goes in as an argument, so its
// own braces need none. The key "topology" chosen here is the one sameSelection looks up in the
// reply.
std::string bulkRequestText() {
  return fmt::format(
      R"({{"msgType":150,"data":{{"id":"bench","apis":{{"topology":{{"uri":"{}","method":"GET","body":null,"properties":{}}}}}}}}})",
      kTopologyPath, kTemplate);
}

Expected<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Errorf("{}: cannot read", path.string());
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Whether the agent's selection is jq's, compared as JSON values.
Expected<bool> sameSelection(const std::string& reply, const std::filesystem::path& jqOutput) {
  auto jqText = readFile(jqOutput);
  if (!jqText) return jqText.error();
  boost::system::error_code error;
  const json::value agentValue = json::parse(reply, error);
  if (error) return Errorf("the bulk reply is not JSON: {}", error.message());
  const json::value jqValue = json::parse(*jqText, error);
  if (error) return Errorf("jq's output is not JSON: {}", error.message());
  const json::value* data = Member(agentValue, "data");
  const json::value* selection = data ? Member(*data, "topology") : nullptr;
  // A reply without `data` or `topology` gives false, not an error, so the caller reports it as a
  // difference. Spacing and the order of object members play no part in the comparison, but the
  // order of array elements does.
  return selection && *selection == jqValue;
}

struct AgentRequests {
  PerUnit perUnit;
  std::string lastReply;
};

// Sends the next request only after the last was answered, so the agent's CPU over the loop,
// divided by the measured requests, is the cost of one handled alone.
Expected<AgentRequests> agentRequests(WorkSession& work, const BulkOptions& options) {
  const std::string request = bulkRequestText();
  // Keeping the failure type as well lets a refused request end the row at once with its text, and
  // not after the 60 s timeout.
  work.role.KeepReplies({kBulkReply, kBulkFailure});
  std::vector<double> walls;
  double cpuBefore = 0;
  AgentRequests result;
  for (std::size_t i = 0; i < options.warmUp + options.requests; ++i) {
    // With 3 warm-up and 20 measured requests this runs at i = 3, when three replies are in, so
    // the warm-up's CPU stays out. With no warm-up it runs before the first request.
    if (i == options.warmUp) {
      auto cpu = AgentCpu(work.agent);
      if (!cpu) return cpu.error();
      cpuBefore = *cpu;
    }
    const auto sent = std::chrono::steady_clock::now();
    work.session.Send(request);
    auto reply = work.role.WaitReply(60s);
    if (!reply) return Error("no answer to a bulk request within 60 s");
    if (reply->type != kBulkReply) return Errorf("a bulk request was answered {}: {:.200}", reply->type, reply->text);
    if (i >= options.warmUp) walls.push_back(Seconds(reply->arrived - sent));
    if (i + 1 == options.warmUp + options.requests) result.lastReply = std::move(reply->text);
  }
  auto cpuAfter = AgentCpu(work.agent);
  if (!cpuAfter) return cpuAfter.error();
  // 0.5 s of CPU over 20 requests gives 25 ms each, which is exactly the row's budget.
  result.perUnit = {(*cpuAfter - cpuBefore) / static_cast<double>(options.requests), Percentile(walls, 0.5)};
  return result;
}

struct JqRuns {
  PerUnit perUnit;
  std::filesystem::path output;
};

Expected<JqRuns> curlThroughJq(const std::string& url, const BulkOptions& options) {
  JqRuns runs{{}, options.scratch / "jq.json"};
  // The URL and the program reach the shell as arguments, never as its text.
  const std::vector<std::string> command = {"/bin/sh", "-c", R"(curl -s "$1" | jq -c "$2")",
                                            "sh",      url,  std::string(kJqFilter)};
  std::vector<double> cpu, wall;
  // The `<=` makes one run more than asked for, 6 with the default of 5. Run 0 is the warm-up and
  // enters neither figure, though its failure still ends the row.
  for (std::size_t i = 0; i <= options.baselineRuns; ++i) {
    auto usage = RunToEnd(command, runs.output);
    if (!usage) return usage.error();
    if (i == 0) continue;
    cpu.push_back(usage->cpuSeconds);
    wall.push_back(usage->wallSeconds);
  }
  runs.perUnit = {Mean(cpu), Percentile(wall, 0.5)};
  return runs;
}

}  // namespace

Expected<WorkRow> MeasureBulk(WorkSession& work, const std::string& topology, const BulkOptions& options) {
  const std::string path(kTopologyPath);
  // curl has to get the same body as the agent, so the script is cleared only after curl's runs,
  // or as soon as the agent's part fails. Each return below this line comes after a ClearFault.
  work.controller.ScriptPath(path, sim::Fault::body(topology));
  auto agent = agentRequests(work, options);
  if (!agent) {
    work.controller.ClearFault(path);
    return agent.error();
  }
  auto jq = curlThroughJq(work.controller.URL() + path, options);
  work.controller.ClearFault(path);
  if (!jq) return jq.error();
  auto same = sameSelection(agent->lastReply, jq->output);
  if (!same) return same.error();
  // Without equal results the two CPU figures would not stand for the same work, so there is no
  // row.
  if (!*same) return Error("the agent's selection differs from jq's");

  WorkRow row;
  row.name = "1 bulk API request (150)";
  row.unit = "request";
  row.agent = agent->perUnit;
  row.baselines.push_back({"curl -s | jq -c", jq->perUnit});
  row.cpuBudget = 25e-3;
  row.notes = {
      fmt::format("getTopology answer {:.2f} MB, template filter as bench/run_topology_bench.sh; reply {:.2f} MB "
                  "(450, equal as a JSON value to jq's output)",
                  static_cast<double>(topology.size()) / 1e6, static_cast<double>(agent->lastReply.size()) / 1e6),
      fmt::format("agent: {} requests one at a time after {} warm-up; CPU is the mean, wall the median from 150 sent "
                  "to 450 read",
                  options.requests, options.warmUp),
      fmt::format("baseline: {} runs after one warm-up; CPU of the reaped sh, curl and jq; wall the median",
                  options.baselineRuns),
  };
  return row;
}

}  // namespace dravik::bench

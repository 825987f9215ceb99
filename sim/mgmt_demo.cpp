#include "sim/mgmt_demo.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/json_text.hpp"

namespace dravik::sim {

namespace {

// The RPC call: the controller's topology through the agent.
constexpr std::string_view kTopologyCall =
    R"({"msgType":151,"data":{"url":"/api/v2/getTopology","method":"get","id":1}})";

// Two controller calls in one request, each answer cut down by its template:
// node names and states from the topology, the software version from the
// status dump.
constexpr std::string_view kBulkRequest =
    R"({"msgType":150,"data":{"id":"demo-bulk","apis":{)"
    R"("nodes":{"uri":"/api/v2/getTopology","method":"GET","body":null,"properties":{"nodes":[{"name":1,"status":1}]}},)"
    R"("controller":{"uri":"/api/v2/getCtrlStatusDump","method":"GET","body":null,"properties":{"version":1}}}}})";

// Stats of every online node once: system figures, links and the status
// dump's versions.
constexpr std::string_view kStatsRequest =
    R"({"msgType":104,"stats":[{"fields":["status_dump.version"],"tables":{"link_stats":[]}}]})";

}  // namespace

void DemoRole::Received(MgmtSession& session, const ReceivedMessage& message) {
  TranscriptPrinter::Received(session, message);
  const auto type = MsgTypeOf(message.text);
  if (type == 100u) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    session.Send(fmt::format(R"({{"msgType":400,"qzsTime":{}}})", now));
    std::string claim = R"({"msgType":108,"accountId":)";
    AppendJsonString(claim, accountId_);
    claim += '}';
    session.Send(std::move(claim));
  } else if (type == 408u) {
    session.Send(std::string(kTopologyCall));
    session.Send(std::string(kBulkRequest));
    session.Send(std::string(kStatsRequest));
  }
}

}  // namespace dravik::sim

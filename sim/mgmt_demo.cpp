#include "sim/mgmt_demo.hpp"

#include <chrono>
#include <optional>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "sim/mesh.hpp"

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

// The agent's own resources: its log level set, the host's system
// information read.
constexpr std::string_view kLogLevelCall =
    R"({"msgType":151,"data":{"url":"/agent/sys/logLevel","method":"PUT","data":{"level":"INFO"},"id":2}})";
constexpr std::string_view kSystemInfoCall =
    R"({"msgType":151,"data":{"url":"/agent/sys/systemInfo","method":"GET","id":3}})";

// A configuration backup put to the file store; the agent reports the
// upload in a FILE_UPLOAD notification.
std::string backupCall(const std::string& fileStore) {
  std::string request = R"({"msgType":151,"data":{"url":"/agent/sys/config/backup","method":"POST","data":{"url":)";
  AppendJsonString(request, fileStore + "config-backup.tgz?signature=demo");
  request += R"(,"filename":"config-backup.tgz","contentType":"application/gzip","operation":"backup"},"id":4}})";
  return request;
}

// The MAC of the first online node in the topology an RPC reply carries.
std::optional<std::string> onlineNodeOf(std::string_view rpcReply) {
  boost::system::error_code error;
  const auto reply = boost::json::parse(rpcReply, error);
  const auto* data = reply.is_object() ? reply.get_object().if_contains("data") : nullptr;
  const auto* result = data && data->is_object() ? data->get_object().if_contains("result") : nullptr;
  const auto* topology = result && result->is_object() ? result->get_object().if_contains("message") : nullptr;
  const auto* nodes = topology && topology->is_object() ? topology->get_object().if_contains("nodes") : nullptr;
  if (error || !nodes || !nodes->is_array()) return std::nullopt;
  for (const auto& node : nodes->get_array()) {
    const auto* object = node.if_object();
    const auto* mac = object ? object->if_contains("mac_addr") : nullptr;
    const auto* status = object ? object->if_contains("status") : nullptr;
    if (mac && mac->is_string() && status && status->is_int64() && status->get_int64() > kOffline)
      return std::string(mac->get_string());
  }
  return std::nullopt;
}

std::string techDumpRequest(const std::string& mac, const std::string& fileStore) {
  std::string name = "techdump-" + mac + ".tgz";
  std::erase(name, ':');
  std::string request = R"({"msgType":113,"device":{"mac":)";
  AppendJsonString(request, mac);
  request += R"(},"filename":)";
  AppendJsonString(request, name);
  request += R"(,"url":)";
  AppendJsonString(request, fileStore + name + "?signature=demo");
  request += '}';
  return request;
}

}  // namespace

void DemoRole::Received(MgmtSession& session, const ReceivedMessage& message) {
  TranscriptPrinter::Received(session, message);
  const auto type = MsgTypeOf(message.text);
  if (type == 100u) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    session.Send(fmt::format(R"({{"msgType":400,"qzsTime":{}}})", now));
    std::string claim = R"({"msgType":108,"accountId":)";
    AppendJsonString(claim, accountId_);
    claim += '}';
    session.Send(std::move(claim));
  } else if (type == 408u) {
    session.Send(std::string(kTopologyCall));
    session.Send(std::string(kBulkRequest));
    session.Send(std::string(kStatsRequest));
    session.Send(std::string(kLogLevelCall));
    session.Send(std::string(kSystemInfoCall));
    if (!fileStore_.empty()) session.Send(backupCall(fileStore_));
  } else if (type == 451u && !fileStore_.empty()) {
    if (auto mac = onlineNodeOf(message.text)) session.Send(techDumpRequest(*mac, fileStore_));
  }
}

}  // namespace dravik::sim

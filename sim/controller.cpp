/*
 * Maps a request path to a private member function and builds its JSON answer from the mesh and a
 * few fixed settings. Handle takes the mutex once and holds it for the whole answer, so the
 * functions in its table read and write the shared state without locking. The topology and status
 * dump answers are kept as finished text and served again until meshChanged empties them or, for
 * the dump, the second changes. Code that alters the mesh must therefore call meshChanged before
 * it releases the lock.
 */
#include "sim/controller.hpp"

#include "common/json_text.hpp"
#include "sim/json_reply.hpp"

namespace dravik::sim {
namespace json = boost::json;
namespace {

constexpr std::string_view kControllerVersion = "Vantrel Release 1.3.0 (build 20240411)";
constexpr std::string_view kControllerRelease = "1.3.0";

// The controller keeps these as JSON files and hands them out as text, so
// the answer carries JSON inside a JSON string.
Reply configTextReply(std::string_view member, const json::object& config) {
  // The configuration is written to text first and then placed as a string member, so a client has
  // to parse twice. If the inner write fails, the answer is a 500 with the error's message.
  auto text = ToJson(config);
  if (!text) return ErrorReply(500, text.error().Message());
  return JsonReply(json::object{{member, *text}});
}

// The lag is derived from the node's position, so a report's age is repeatable. At index 34 and
// time 10000, an online node gets lag 4 and time stamp 9996, and an offline one gets lag 3604 and
// time stamp 6396.
json::object statusReport(const Node& node, std::int64_t now, std::size_t index) {
  // Online nodes reported within the last half minute; the others went quiet an hour ago.
  const auto lag = static_cast<std::int64_t>(index % 30) + (node.Online() ? 0 : 3600);
  // Stays JSON null for nodes that are not POP nodes, so the member is present in every report.
  json::value tunnel = nullptr;
  if (node.popNode) tunnel = "2001:db8:ffff::1";
  return {
      {"timeStamp", now - lag},
      {"ipv6Address", node.ipv6Address},
      {"version", node.version},
      {"vantrelVersion", node.vantrelVersion},
      {"firmwareVersion", node.firmwareVersion},
      {"hardwareSn", node.hardwareSn},
      {"tunnelEndpoint", std::move(tunnel)},
      {"status", node.status},
      {"upgradeStatus",
       {
           {"usType", node.upgrade.usType},
           {"reason", node.upgrade.reason},
           {"upgradeReqId", node.upgrade.upgradeReqId},
       }},
  };
}

}  // namespace

// A poll count of 0 is raised to 1, so the stored count is at least one.
Controller::Controller(Mesh mesh, std::uint64_t seed, unsigned fieldDiagPolls, std::filesystem::path fieldDiagDir)
    : mesh_(std::move(mesh)),
      seed_(seed),
      fieldDiagPolls_(fieldDiagPolls == 0 ? 1 : fieldDiagPolls),
      fieldDiagDir_(std::move(fieldDiagDir)) {
  addImage("vantrel-1.2.1");
  addImage("vantrel-1.3.0");
  // Marks the images present at this moment; those added later by a request are not touched by
  // this loop.
  for (auto& image : images_) image.seeded = true;
}

// The table is built on the first call and then only read. C++ makes that first initialization
// thread-safe, which lets Handle search it before taking the lock. The keys are views of string
// literals, so they stay valid for the whole run.
const std::map<std::string_view, Controller::Handler, std::less<>>& Controller::handlers() {
  static const std::map<std::string_view, Handler, std::less<>> table{
      {"/api/v2/getTopology", &Controller::getTopology},
      {"/api/v2/getNode", &Controller::getNode},
      {"/api/v2/getCtrlStatusDump", &Controller::getCtrlStatusDump},
      {"/api/v2/getNetworkOverridesConfig", &Controller::getNetworkOverridesConfig},
      {"/api/v2/getControllerConfig", &Controller::getControllerConfig},
      {"/api/v2/getFieldDiag", &Controller::getFieldDiag},
      {"/api/v2/fieldDiagDownload", &Controller::fieldDiagDownload},
      {"/api/v2/listUpgradeImages", &Controller::listUpgradeImages},
      {"/api/v2/addUpgradeImage", &Controller::addUpgradeImage},
      {"/api/v2/delUpgradeImage", &Controller::delUpgradeImage},
      {"/api/v2/seedUpgradeImage", &Controller::seedUpgradeImage},
      {"/local/getDeviceInfo", &Controller::getDeviceInfo},
      {"/local/minionConfigGet", &Controller::minionConfigGet},
      {"/local/getAggrSystemStats", &Controller::getAggrSystemStats},
      {"/local/getAggrLinkStats", &Controller::getAggrLinkStats},
      {"/local/getAggrRadioStats", &Controller::getAggrRadioStats},
      {"/local/getAggrNetworkStats", &Controller::getAggrNetworkStats},
      {"/local/getAggrMeanLinks", &Controller::getAggrMeanLinks},
  };
  return table;
}

Reply Controller::Handle(std::string_view path, std::string_view body) {
  const auto& table = handlers();
  const auto it = table.find(path);
  if (it == table.end()) return ErrorReply(404, "Not Found");
  // The mutex is not recursive: a handler that called a public method such as MeshCopy would lock
  // it a second time. Handlers have to use the private functions instead. An unknown path has
  // already been answered without waiting for the lock.
  std::lock_guard lock(mutex_);
  return (this->*(it->second))(body);
}

// The copy is finished before the lock is released, so the caller gets one consistent state and
// can read it without locking.
Mesh Controller::MeshCopy() const {
  std::lock_guard lock(mutex_);
  return mesh_;
}

std::vector<Image> Controller::Images() const {
  std::lock_guard lock(mutex_);
  return images_;
}

// Uses the steady clock, so setting the system time cannot make growing counters run backwards.
// Fractions are cut off: 1.9 seconds gives 1.
std::int64_t Controller::uptime() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
}

// The controller runs on the first POP node of the mesh.
const Node& Controller::controllerNode() const {
  for (const auto& node : mesh_.Nodes())
    if (node.popNode) return node;
  // Without a POP node the first node stands in, so the mesh must hold at least one node.
  return mesh_.Nodes().front();
}

Reply Controller::getTopology(std::string_view) {
  // Empty text means the answer has to be written again; the first request after a mesh change
  // pays for it.
  if (topologyText_.empty()) topologyText_ = mesh_.TopologyJson();
  return {200, topologyText_};
}

Reply Controller::getNode(std::string_view body) {
  const auto request = ParseObject(body);
  // A body that does not parse and one without the wanted member both end up as an empty name, and
  // so share the 400 below.
  const auto name = request ? TextMember(*request, "name") : std::nullopt;
  if (!name) return ErrorReply(400, "Expected a JSON object with a text member \"name\"");
  const auto index = mesh_.FindNode(*name);
  // A negative index means not found. It must be ruled out before the cast, which would turn it
  // into a huge position.
  if (index < 0) return ErrorReply(404, "Node not found");
  return JsonReply(NodeJson(mesh_.Nodes()[static_cast<std::size_t>(index)]));
}

// The dump's time stamp can stay as it is, because empty text alone forces a new dump.
void Controller::meshChanged() {
  topologyText_.clear();
  statusDumpText_.clear();
}

Reply Controller::getCtrlStatusDump(std::string_view) {
  const std::int64_t now = NowSeconds();
  // Report times are counted back from now, so a kept dump is valid only within its own second.
  // Two requests at second 1000 share one text, and a request at 1001 builds another.
  if (!statusDumpText_.empty() && statusDumpTime_ == now) return {200, statusDumpText_};
  json::object reports;
  reports.reserve(mesh_.Nodes().size());
  for (std::size_t i = 0; i < mesh_.Nodes().size(); ++i) {
    const Node& node = mesh_.Nodes()[i];
    // A node that never reached the controller has nothing to report.
    if (node.status == kStatusUnknown) continue;
    // The position i also counts the skipped nodes, so a node's lag does not shift when another
    // node becomes known.
    reports.emplace(node.mac, statusReport(node, now, i));
  }
  Reply reply = JsonReply(json::object{
      {"timeStamp", now},
      {"statusReports", std::move(reports)},
      {"version", kControllerVersion},
      {"vantrelVersion", kControllerRelease},
  });
  // Only a successful answer is kept; after a failure the next request tries again.
  if (reply.status == 200) {
    statusDumpText_ = reply.body;
    statusDumpTime_ = now;
  }
  return reply;
}

Reply Controller::getNetworkOverridesConfig(std::string_view) {
  // Boost.JSON reads a braced list as an object when each item is a pair starting with a string,
  // and otherwise as an array. An item added here without its key would change the type of the
  // whole list.
  return configTextReply("overrides", {
                                          {"sysParams",
                                           {
                                               {"ntpServers", {{"1", "ntp1.example.net"}, {"2", "ntp2.example.net"}}},
                                               {"managedConfig", true},
                                               {"country", "US"},
                                               {"dnsServers", {{"1", "2001:db8:53::1"}}},
                                           }},
                                          {"envParams",
                                           {
                                               {"TIMEZONE", "Etc/UTC"},
                                               {"OPENR_STATIC_PREFIX_ALLOC", "true"},
                                               {"VANTREL_L2_BRIDGE_IFACE", "nic0"},
                                           }},
                                      });
}

Reply Controller::getControllerConfig(std::string_view) {
  // The flags are the strings "true" and "false", not JSON booleans, while the prefix length and
  // the interval are numbers.
  return configTextReply("config",
                         {
                             {"flags",
                              {
                                  {"enable_centralized_prefix_alloc", "true"},
                                  {"enable_deterministic_prefix_alloc", "false"},
                              }},
                             {"bstarMacParams", {{"primary", "2001:db8:ffff::2"}, {"secondary", "2001:db8:ffff::3"}}},
                             {"prefixAllocParams", {{"seedPrefix", "2001:db8::/48"}, {"allocPrefixLen", 64}}},
                             {"statsAgentParams", {{"publishInterval", 30}}},
                         });
}

Reply Controller::getDeviceInfo(std::string_view) {
  // Name, MAC and serial number are those of the mesh node that hosts the controller, so they
  // agree with what getNode tells about that node.
  const Node& node = controllerNode();
  return JsonReply(json::object{
      {"type", "controller"},
      {"name", node.name},
      {"mac", node.mac},
      {"msn", node.hardwareSn},
      {"model", "ZX60-DN"},
  });
}

// Only POP_ADDR follows the mesh; the other values are fixed.
Reply Controller::minionConfigGet(std::string_view) {
  const Node& node = controllerNode();
  return JsonReply(json::object{
      {"popParams",
       {
           {"POP_ADDR", node.ipv6Address},
           {"GW_ADDR", "2001:db8:ffff::fe"},
           {"POP_IFACE", "nic1"},
           {"POP_STATIC_ROUTING", "0"},
       }},
      {"envParams", {{"VANTREL_MGMT_IPV4_ADDR", "192.0.2.10"}, {"TIMEZONE", "Etc/UTC"}}},
      {"sysParams", {{"managedConfig", true}}},
  });
}

}  // namespace dravik::sim

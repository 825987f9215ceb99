// The request-and-answer paths: members the agent reads, with their JSON types,
// under both base URL layouts and on both loopback addresses.
#include <functional>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace dravik::sim::testing {
namespace {
namespace json = boost::json;

// Gives null both for a missing key and for a value that is not an object, so lookups need no type
// check first. The pointer refers into `value` and is valid only as long as that lives.
const json::value* member(const json::value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  return value.get_object().if_contains(key);
}

// A macro rather than a function, so that a failure names the line of the caller and `is` can be
// the bare name of a type test such as is_string. A missing member and one of the wrong type fail
// alike. The do-while makes it a single statement, which the loops without braces below rely on.
// The printed JSON is cut to 300 characters because a whole topology would swamp the log.
#define EXPECT_MEMBER(value, key, is)                                                                   \
  do {                                                                                                  \
    const auto* m = member((value), (key));                                                             \
    EXPECT_TRUE(m && m->is()) << "member " << (key) << " in " << json::serialize(value).substr(0, 300); \
  } while (false)

// The JSON object carried as text in `key`, as the controller sends its config files.
json::value configText(const json::value& answer, std::string_view key) {
  // The text is JSON inside JSON: an answer {"config": "{\"flags\": {}}"} holds a string, which is
  // parsed a second time here. On failure the null returned has no members, so the caller's next
  // ASSERT stops its check.
  const auto* text = member(answer, key);
  if (!text || !text->is_string()) {
    ADD_FAILURE() << key << " is not a text";
    return nullptr;
  }
  return ParseJson(std::string(text->get_string()));
}

// One request with the check for its answer. The check also gets the mesh, so it can compare with
// what the simulator holds. It returns void, as ASSERT macros require, and a failed ASSERT leaves
// only that check: the loop goes on to the next request.
struct PathCase {
  const char* method;
  const char* path;
  const char* body;
  std::function<void(const json::value&, const Mesh&)> check;
};

// Built on the first call and kept, so the returned reference stays valid for the whole run.
const std::vector<PathCase>& pathCases() {
  static const std::vector<PathCase> cases{
      {"GET", "/api/v2/getTopology", "",
       [](const json::value& v, const Mesh& mesh) {
         EXPECT_MEMBER(v, "name", is_string);
         // get_array requires the value to be an array, so presence and type are asserted before
         // it is called.
         ASSERT_TRUE(member(v, "nodes") && member(v, "nodes")->is_array());
         const auto& nodes = member(v, "nodes")->get_array();
         ASSERT_EQ(nodes.size(), mesh.Nodes().size());
         for (const auto& node : nodes) {
           EXPECT_MEMBER(node, "name", is_string);
           EXPECT_MEMBER(node, "mac_addr", is_string);
           EXPECT_MEMBER(node, "status", is_int64);
           EXPECT_MEMBER(node, "node_type", is_int64);
           EXPECT_MEMBER(node, "pop_node", is_bool);
           EXPECT_MEMBER(node, "wlan_mac_addrs", is_array);
           EXPECT_MEMBER(node, "site_name", is_string);
           EXPECT_MEMBER(node, "golay_idx", is_object);
         }
         ASSERT_TRUE(member(v, "links") && member(v, "links")->is_array());
         EXPECT_EQ(member(v, "links")->get_array().size(), mesh.Links().size());
         for (const auto& link : member(v, "links")->get_array()) {
           EXPECT_MEMBER(link, "a_node_name", is_string);
           EXPECT_MEMBER(link, "z_node_mac", is_string);
           EXPECT_MEMBER(link, "is_alive", is_bool);
           EXPECT_MEMBER(link, "link_type", is_int64);
         }
         ASSERT_TRUE(member(v, "sites") && member(v, "sites")->is_array());
         for (const auto& site : member(v, "sites")->get_array()) {
           const auto* location = member(site, "location");
           ASSERT_TRUE(location);
           // Boost.JSON keeps 12 as an integer and 12.0 as a double, so a coordinate written
           // without a fraction or exponent would fail here.
           for (const char* key : {"latitude", "longitude", "altitude", "accuracy"})
             EXPECT_MEMBER(*location, key, is_double);
         }
       }},
      {"POST", "/api/v2/getNode", R"({"name": "node-0003"})",
       [](const json::value& v, const Mesh& mesh) {
         // Names count from 1 and positions from 0, so "node-0003" is at index 2.
         EXPECT_EQ(json::value_to<std::string>(*member(v, "mac_addr")), mesh.Nodes()[2].mac);
         EXPECT_EQ(json::value_to<std::string>(*member(v, "name")), "node-0003");
       }},
      {"GET", "/api/v2/getCtrlStatusDump", "",
       [](const json::value& v, const Mesh& mesh) {
         EXPECT_MEMBER(v, "timeStamp", is_int64);
         EXPECT_MEMBER(v, "version", is_string);
         EXPECT_MEMBER(v, "vantrelVersion", is_string);
         ASSERT_TRUE(member(v, "statusReports") && member(v, "statusReports")->is_object());
         const auto& reports = member(v, "statusReports")->get_object();
         // Not all nodes need to have a report, but more than half must: for 10 nodes, 10 / 2 = 5,
         // so at least 6. This also keeps the loop below from passing on an empty object.
         EXPECT_GT(reports.size(), mesh.Nodes().size() / 2);
         for (const auto& [mac, report] : reports) {
           // Index 0 is a valid position, so only a negative result counts as not found.
           EXPECT_GE(mesh.FindNodeByMac(mac), 0) << mac;
           for (const char* key : {"vantrelVersion", "firmwareVersion", "hardwareSn", "ipv6Address", "version"})
             EXPECT_MEMBER(report, key, is_string);
           EXPECT_MEMBER(report, "status", is_int64);
           // The member has to be present but may be null, a choice that EXPECT_MEMBER cannot
           // express.
           const auto* tunnel = member(report, "tunnelEndpoint");
           EXPECT_TRUE(tunnel && (tunnel->is_null() || tunnel->is_string()));
           const auto* upgrade = member(report, "upgradeStatus");
           ASSERT_TRUE(upgrade);
           EXPECT_MEMBER(*upgrade, "usType", is_int64);
           EXPECT_MEMBER(*upgrade, "reason", is_string);
           EXPECT_MEMBER(*upgrade, "upgradeReqId", is_string);
         }
       }},
      {"GET", "/api/v2/getNetworkOverridesConfig", "",
       [](const json::value& v, const Mesh&) {
         // Held in a local variable because the pointers taken below refer into it.
         const auto overrides = configText(v, "overrides");
         const auto* sys = member(overrides, "sysParams");
         ASSERT_TRUE(sys);
         EXPECT_MEMBER(*sys, "ntpServers", is_object);
         EXPECT_MEMBER(*sys, "dnsServers", is_object);
         EXPECT_MEMBER(*sys, "managedConfig", is_bool);
         EXPECT_MEMBER(*sys, "country", is_string);
         const auto* env = member(overrides, "envParams");
         ASSERT_TRUE(env);
         for (const char* key : {"TIMEZONE", "OPENR_STATIC_PREFIX_ALLOC", "VANTREL_L2_BRIDGE_IFACE"})
           EXPECT_MEMBER(*env, key, is_string);
       }},
      {"GET", "/api/v2/getControllerConfig", "",
       [](const json::value& v, const Mesh&) {
         const auto config = configText(v, "config");
         const auto* flags = member(config, "flags");
         ASSERT_TRUE(flags);
         // The flags are expected as strings, so a JSON true or false would fail, while
         // allocPrefixLen further down must be an integer.
         EXPECT_MEMBER(*flags, "enable_centralized_prefix_alloc", is_string);
         EXPECT_MEMBER(*flags, "enable_deterministic_prefix_alloc", is_string);
         const auto* bstar = member(config, "bstarMacParams");
         ASSERT_TRUE(bstar);
         EXPECT_MEMBER(*bstar, "primary", is_string);
         EXPECT_MEMBER(*bstar, "secondary", is_string);
         const auto* prefix = member(config, "prefixAllocParams");
         ASSERT_TRUE(prefix);
         EXPECT_MEMBER(*prefix, "seedPrefix", is_string);
         EXPECT_MEMBER(*prefix, "allocPrefixLen", is_int64);
       }},
      {"POST", "/local/getDeviceInfo", "{}",
       [](const json::value& v, const Mesh& mesh) {
         for (const char* key : {"type", "name", "mac", "msn", "model"}) EXPECT_MEMBER(v, key, is_string);
         // Any node of the mesh will do as the device, as long as its address is known there.
         EXPECT_GE(mesh.FindNodeByMac(json::value_to<std::string>(*member(v, "mac"))), 0);
       }},
      {"POST", "/local/minionConfigGet", "{}",
       [](const json::value& v, const Mesh&) {
         const auto* pop = member(v, "popParams");
         ASSERT_TRUE(pop);
         EXPECT_MEMBER(*pop, "POP_ADDR", is_string);
         EXPECT_MEMBER(*pop, "GW_ADDR", is_string);
         const auto* env = member(v, "envParams");
         ASSERT_TRUE(env);
         EXPECT_MEMBER(*env, "VANTREL_MGMT_IPV4_ADDR", is_string);
       }},
      {"GET", "/api/v2/listUpgradeImages", "",
       [](const json::value& v, const Mesh&) {
         ASSERT_TRUE(member(v, "images") && member(v, "images")->is_array());
         // Without this an empty list would pass, since the loop below would have nothing to
         // check.
         EXPECT_FALSE(member(v, "images")->get_array().empty());
         for (const auto& image : member(v, "images")->get_array()) {
           for (const char* key : {"name", "magnetUri", "md5"}) EXPECT_MEMBER(image, key, is_string);
           ASSERT_TRUE(member(image, "hardwareBoardIds") && member(image, "hardwareBoardIds")->is_array());
           for (const auto& board : member(image, "hardwareBoardIds")->get_array()) EXPECT_TRUE(board.is_string());
         }
       }},
  };
  return cases;
}

TEST_F(SimTest, EveryPathAnswersTheMembersTheAgentReadsUnderBothLayouts) {
  // One copy serves all the requests, which is sound because nothing in this test changes the
  // simulator's state.
  const Mesh mesh = sim_.Topology();
  for (const auto& c : pathCases()) {
    // With both prefixes and both hosts, each case is sent four times. "/internal" goes in front
    // of the whole path, as in "/internal/api/v2/getNode".
    for (const char* prefix : {"", "/internal"}) {
      for (const char* host : {"127.0.0.1", "::1"}) {
        // The same check runs for several addresses and its failures point into the table, so the
        // trace tells which request was answered wrongly.
        SCOPED_TRACE(std::string(host) + " " + prefix + c.path);
        auto call = Call(c.method, std::string(prefix) + c.path, c.body);
        call.host = host;
        c.check(Json(call), mesh);
      }
    }
  }
}

TEST_F(SimTest, RefusesWhatAControllerWouldRefuse) {
  struct Refusal {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
  };
  // getNode shows the difference between the statuses: a well-formed body naming an unknown node
  // gives 404, while text that is not JSON or a name that is a number gives 400. A known path with
  // the wrong method gives 405, not 404.
  const Refusal refusals[] = {
      {"GET", "/api/v2/noSuchPath", "", 404},       {"POST", "/api/v2/getNode", R"({"name": "no-such-node"})", 404},
      {"POST", "/api/v2/getNode", "not json", 400}, {"POST", "/api/v2/getNode", R"({"name": 5})", 400},
      {"PUT", "/api/v2/getTopology", "", 405},      {"GET", "/local/getAggrSystemStats", R"({"params": []})", 400},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target + " " + r.body);
    auto answer = Fetch(Call(r.method, r.target, r.body));
    // The answer holds either a response or an error, so it is asserted before its members are
    // read. The error text is fetched only on failure.
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, r.status);
    // A refusal must still carry a JSON body with an "error" member. The parsed value is a
    // temporary, so the pointer into it is only tested here and not kept.
    EXPECT_TRUE(member(ParseJson(answer->body), "error")) << answer->body;
  }
}

TEST_F(SimTest, TopologyAndStatusDumpFollowStateChanges) {
  const Mesh mesh = sim_.Topology();
  // A reference into the local mesh, whose copy of the node keeps the state from before the
  // change.
  const Node& node = mesh.Nodes()[4];
  // If the node were offline from the start, the checks below would pass without any change having
  // happened.
  ASSERT_TRUE(node.Online());
  // Answers given before the change must not be given again after it.
  Json(Call("GET", "/api/v2/getTopology"));
  Json(Call("GET", "/api/v2/getCtrlStatusDump"));
  ASSERT_TRUE(sim_.SetNodeStatus(node.mac, kOffline));
  const auto dump = Json(Call("GET", "/api/v2/getCtrlStatusDump"));
  EXPECT_EQ(dump.at("statusReports").at(node.mac).at("status").to_number<int>(), kOffline);
  // An address that belongs to no node is refused, which the caller learns from the false result.
  EXPECT_FALSE(sim_.SetNodeStatus("02:00:00:00:00:00", kOffline));
  const auto topology = Json(Call("GET", "/api/v2/getTopology"));
  // Relies on the answer listing nodes in mesh order; the address comparison below confirms it for
  // this one. The links are matched by index in the same way.
  const auto& answered = topology.at("nodes").at(4);
  EXPECT_EQ(answered.at("mac_addr"), node.mac.c_str());
  EXPECT_EQ(answered.at("status").to_number<int>(), kOffline);
  // Its links went down with it.
  for (std::size_t l : mesh.LinksOf(4)) EXPECT_EQ(topology.at("links").at(l).at("is_alive"), false);
}

TEST_F(SimTest, LogsEveryRequest) {
  // The exact count and the positions below hold only if the log starts empty.
  sim_.ClearRequests();
  ASSERT_TRUE(Fetch(Call("POST", "/internal/api/v2/getNode?x=1", R"({"name": "node-0001"})")));
  ASSERT_TRUE(Fetch(Call("GET", "/api/v2/getTopology")));
  const auto requests = sim_.Requests();
  // Asserted, not just expected, because the entries are then read by index.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/internal/api/v2/getNode?x=1");
  // The log keeps the target as it was sent, while the path has lost both the "/internal" prefix
  // and the "?x=1" query. RequestCount is asked with this short form.
  EXPECT_EQ(requests[0].path, "/api/v2/getNode");
  EXPECT_EQ(requests[0].body, R"({"name": "node-0001"})");
  EXPECT_EQ(requests[1].path, "/api/v2/getTopology");
  EXPECT_EQ(sim_.RequestCount("/api/v2/getTopology"), 1u);
}

}  // namespace
}  // namespace dravik::sim::testing

// The registration's description of the controller and its network, against
// the controller simulator.
#include <fstream>

#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>

#include "tests/e2e/controller_sim_fixture.hpp"

namespace dravik::e2e::testing {
namespace {

namespace json = boost::json;
using ::testing::Contains;
using ::testing::ElementsAre;

// Supplies a fixed host version so the external description can be compared as exact text: the
// first value ends up under "ova" and the second under "patch", giving
// {"ova":"2.1.0","patch":"p3"}.
struct VersionedDockerHost : FakeDockerHost {
  HostVersion GetHostVersion() const override { return {"2.1.0", "p3"}; }
};

// Each test starts an adapter with started() and then calls options() one or more times. Between
// calls it changes the fake system, the restore file or the simulator's scripted answers, so the
// checks rely on the description being gathered afresh on each call.
class RegistrationTest : public ControllerSimTest {
 protected:
  void SetUp() override {
    // A fatal assertion only returns from the function it is in, so this wrapper is what stops the
    // set-up here when the base set-up has failed.
    ASSERT_NO_FATAL_FAILURE(ControllerSimTest::SetUp());
    // Only the extension changes, so a log at /tmp/x.log would give /tmp/x.lastRestore beside it.
    // The path is a per-fixture name and no file exists there until a test writes one.
    lastRestore = std::filesystem::path(logSettings.file).replace_extension(".lastRestore");
  }
  void TearDown() override {
    // remove() returns false for a missing path instead of throwing, so this also works for tests
    // that never wrote the file or whose file the adapter has already taken.
    std::filesystem::remove(lastRestore);
    ControllerSimTest::TearDown();
  }

  // The system is passed as a shared pointer so that a test can keep its own copy and change the
  // fake's address after the adapter has started.
  std::unique_ptr<E2E> started(std::shared_ptr<FakeSystem> system) {
    auto e2e = std::make_unique<E2E>(sim.URL(), "https://mgmt.example.test", std::map<std::string, std::string>{},
                                     std::move(system));
    // The host factory and the restore path are both replaced before Init runs, so nothing in the
    // start-up sees the defaults.
    e2e->SetDockerHostFactory([] { return std::make_shared<VersionedDockerHost>(); });
    E2ETestAccess::setLastRestoreFile(*e2e, lastRestore);
    // This has to be an EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns a pointer.
    EXPECT_TRUE(http::testing::RunFor(io, e2e->Init(ctx)));
    return e2e;
  }

  // Returns a plain object, not an Expected: a piece that could not be gathered shows up as a
  // missing key and a log entry, never as an error of the call.
  json::object options(E2E& e2e) { return http::testing::RunFor(io, e2e.GetRegistrationOptions()); }

  // A Boost.JSON object iterates in insertion order, so comparing this list with ElementsAre
  // checks the order in which the keys were written as well as the exact set.
  static std::vector<std::string> keys(const json::object& object) {
    std::vector<std::string> names;
    for (const auto& member : object) names.emplace_back(member.key());
    return names;
  }

  std::filesystem::path lastRestore;
};

// An onboard system has "mac" and "model", which the external description lacks. No restore file
// is written here, so "lastRestore" must be absent.
TEST_F(RegistrationTest, OnboardDescriptionFromTheController) {
  auto e2e = started(std::make_shared<FakeSystem>("onboard"));
  const auto result = options(*e2e);
  EXPECT_THAT(keys(result), ElementsAre("getControllerConfig", "getNetworkOverridesConfig", "mac", "model", "network",
                                        "nodes", "system", "total_links", "total_nodes", "total_sites"));
  // Comparing parsed objects ignores member order. The checks that follow serialize first because
  // there the order matters too.
  EXPECT_EQ(result.at("system"), json::parse(R"({"deployment":"onboard"})"));
  // Records keep their field order, maps are sorted.
  EXPECT_EQ(
      json::serialize(result.at("getNetworkOverridesConfig")),
      R"({"overrides":{"sysParams":{"ntpServers":{"1":"ntp1.example.net","2":"ntp2.example.net"},)"
      R"("managedConfig":true,"country":"US","dnsServers":{"1":"2001:db8:53::1"}},)"
      R"("envParams":{"TIMEZONE":"Etc/UTC","OPENR_STATIC_PREFIX_ALLOC":"true","VANTREL_L2_BRIDGE_IFACE":"nic0"}}})");
  // The flags stay texts ("true", "false") while allocPrefixLen stays a number, so the values keep
  // the types the controller gave them.
  EXPECT_EQ(
      json::serialize(result.at("getControllerConfig")),
      R"({"config":{"flags":{"enable_centralized_prefix_alloc":"true","enable_deterministic_prefix_alloc":"false"},)"
      R"("bstarMacParams":{"primary":"2001:db8:ffff::2","secondary":"2001:db8:ffff::3"},)"
      R"("prefixAllocParams":{"seedPrefix":"2001:db8::/48","allocPrefixLen":64}}})");

  // Kept in a local because the controller pointer below refers into its node list and must not
  // outlive it.
  const auto mesh = sim.Topology();
  // The first node is the fallback. If nodes 0 and 1 are not PoP nodes and node 2 is, the loop
  // stops at node 2, and its MAC and IPv6 address are the ones expected in the result.
  const sim::Node* controller = &mesh.Nodes().front();
  for (const auto& node : mesh.Nodes()) {
    if (node.popNode) {
      controller = &node;
      break;
    }
  }
  EXPECT_EQ(result.at("mac"), json::value(controller->mac));
  EXPECT_EQ(result.at("model"), "ZX60-DN");
  EXPECT_EQ(json::serialize(result.at("network")),
            R"({"ipv6":{"gateway":"2001:db8:ffff::fe","address":")" + controller->ipv6Address + R"(","suffix":64}})");
  EXPECT_EQ(result.at("total_nodes"), mesh.Nodes().size());
  EXPECT_EQ(result.at("total_links"), mesh.Links().size());
  EXPECT_EQ(result.at("total_sites"), mesh.Sites().size());
  const auto& nodes = result.at("nodes").as_object();
  // Equal sizes together with a successful lookup of each mesh MAC below mean that the map holds
  // no extra nodes. The ASSERT stops the test before lookups that would throw on a missing key.
  ASSERT_EQ(nodes.size(), mesh.Nodes().size());
  bool unseen = false;
  for (const auto& node : mesh.Nodes()) {
    // Nodes that never reached the controller have no status report.
    const std::string serial = node.status == sim::kStatusUnknown ? "" : node.hardwareSn;
    unseen = unseen || serial.empty();
    EXPECT_EQ(nodes.at(node.mac), (json::object{{"serialNo", serial}})) << node.mac;
  }
  // Insertion order is kept by the object, so this shows that the nodes were added in MAC order
  // and not merely that they can be found.
  EXPECT_TRUE(
      std::is_sorted(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); }));
}

// One adapter goes through four states in turn: a restore file present, the file gone, a link in
// its place, and no address. Each step builds on what the one before left behind.
TEST_F(RegistrationTest, ExternalDescriptionWithHostVersionAddressAndLastRestore) {
  auto system = std::make_shared<FakeSystem>("external");
  system->ipv6Iface = "eth0";  // no address on eth1
  // The values are address, gateway, suffix and dynamic address, in that order. The JSON below
  // writes the gateway first, so a mix-up of the first two would show.
  system->ipv6 = IPv6Addr{"2001:db8::5", "2001:db8::1", 64, "2001:db8::99"};
  auto e2e = started(system);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the adapter reads it.
  std::ofstream(lastRestore) << "restored backup-2024.tgz\n";

  auto result = options(*e2e);
  EXPECT_THAT(keys(result), ElementsAre("getControllerConfig", "getNetworkOverridesConfig", "lastRestore", "network",
                                        "nodes", "system", "total_links", "total_nodes", "total_sites"));
  EXPECT_EQ(json::serialize(result.at("system")),
            R"({"deployment":"external","version":{"ova":"2.1.0","patch":"p3"}})");
  // The text is passed on whole, including its final line feed.
  EXPECT_EQ(result.at("lastRestore"), "restored backup-2024.tgz\n");
  // Reporting the file also deletes it, which is why the next call finds none and logs a warning
  // instead.
  EXPECT_FALSE(std::filesystem::exists(lastRestore));
  EXPECT_EQ(json::serialize(result.at("network")),
            R"({"ipv6":{"gateway":"2001:db8::1","address":"2001:db8::5","suffix":64,"iface":"eth0",)"
            R"("dynamic":"2001:db8::99"}})");

  // The file is reported once; eth1 is preferred when it has an address.
  system->ipv6Iface = "eth1";
  result = options(*e2e);
  EXPECT_FALSE(result.contains("lastRestore"));
  EXPECT_THAT(logs(), Contains(LogEntry{"warning", "lastRestore file does not exists"}));
  EXPECT_EQ(result.at("network").at("ipv6").at("iface"), "eth1");

  // A link planted under the file's name is never followed, only removed.
  const auto secret = std::filesystem::path(lastRestore).replace_extension(".secret");
  std::ofstream(secret) << "not for the server";
  // Creating the link needs the name to be free, which holds because the first call deleted the
  // real file.
  std::filesystem::create_symlink(secret, lastRestore);
  result = options(*e2e);
  EXPECT_FALSE(result.contains("lastRestore"));
  // is_symlink looks at the link itself, whereas exists would follow it to the target. The check
  // after it shows that the target was left in place.
  EXPECT_FALSE(std::filesystem::is_symlink(lastRestore));
  EXPECT_TRUE(std::filesystem::exists(secret));
  // TearDown knows only the restore path, so the test removes this second file itself.
  std::filesystem::remove(secret);

  // No address at all: no "network".
  system->ipv6Iface.clear();
  EXPECT_FALSE(options(*e2e).contains("network"));
}

// Five controller paths fail in different ways at once. The description must still come back with
// the pieces that do not depend on them, and each failure must cost only its own keys.
TEST_F(RegistrationTest, EachFailingPieceIsAMissingKey) {
  auto e2e = started(std::make_shared<FakeSystem>("onboard"));
  // The member is an object here, but a text holding JSON is expected, so the overrides are
  // refused although the answer itself is valid JSON.
  sim.ScriptPath("/api/v2/getNetworkOverridesConfig", sim::Fault::body(R"({"overrides":{"sysParams":{}}})"));
  sim.ScriptPath("/api/v2/getControllerConfig", sim::Fault::status(500));
  sim.ScriptPath("/local/minionConfigGet", sim::Fault::close());
  sim.ScriptPath("/api/v2/getCtrlStatusDump", sim::Fault::body("not json"));
  // Counting and mapping differ: all five node elements are counted, but only "a1" and "a2" have a
  // text as MAC and enter the node map. "sites" is an object, not an array, so "total_sites" is
  // left out instead of being 0.
  sim.ScriptPath("/api/v2/getTopology", sim::Fault::body(R"({"nodes":[{"mac_addr":"a1"},{"mac_addr":"a2"},
      {"mac_addr":7},"x",{"name":"n"}],"links":[1,2,3,4],"sites":{}})"));
  const auto result = options(*e2e);
  EXPECT_THAT(keys(result), ElementsAre("mac", "model", "nodes", "system", "total_links", "total_nodes"));
  EXPECT_EQ(result.at("total_nodes"), 5);
  EXPECT_EQ(result.at("total_links"), 4);
  // The status dump cannot be parsed, so the serial numbers are empty, but the nodes known from
  // the topology remain.
  EXPECT_EQ(json::serialize(result.at("nodes")), R"({"a1":{"serialNo":""},"a2":{"serialNo":""}})");
  const auto entries = logs();
  EXPECT_THAT(entries, Contains(LogEntry{
                           "error", "Error while fetching network overrides value of config key should be string"}));
  EXPECT_THAT(entries,
              Contains(LogEntry{"error", "Error while fetching e2e controller configuration Bad Status: 500"}));
  EXPECT_THAT(entries, Contains(LogEntry{"error", "syntax error"}));

  // Without a topology the node map is empty and nothing is counted.
  sim.ScriptPath("/api/v2/getTopology", sim::Fault::status(404));
  const auto bare = options(*e2e);
  EXPECT_FALSE(bare.contains("total_nodes"));
  EXPECT_EQ(bare.at("nodes"), json::object());
}

// The overrides answer is decoded in two steps: the outer object, then the JSON inside its
// "overrides" text. The cases move inwards from a missing member to a wrong type in a nested map.
TEST_F(RegistrationTest, ConfigurationTextsAreReadDefensively) {
  auto e2e = started(std::make_shared<FakeSystem>("onboard"));
  struct Case {
    std::string overrides;  // the answer of the overrides path
    std::string logged;     // "" when the overrides are expected in the result
  };
  const Case cases[] = {
      {R"({"config":"{}"})", "Error while fetching network overrides Unable to fetch the network overrides"},
      {R"({"overrides":null})", "Error while fetching network overrides value of config key should be string"},
      {R"({"overrides":"{\"sysParams\":{\"ntpServers\":{\"1\":5}}}"})",
       "Error while fetching network overrides member \"ntpServers\" is not an object of texts"},
      {R"({"overrides":"{\"sysParams\":[]}"})",
       "Error while fetching network overrides member \"sysParams\" is not an object"},
      {R"({"overrides":"not json"})", "Error while fetching network overrides syntax error"},
      {R"(["overrides"])", "Error while fetching network overrides the answer is not a JSON object"},
      {R"({"overrides":"{\"sysParams\":{\"managedConfig\":false,\"country\":\"\"}}"})", ""},
  };
  // The log keeps entries of earlier rounds, but the expected texts all differ, so a message from
  // one case cannot satisfy the check of another.
  for (const auto& c : cases) {
    sim.ScriptPath("/api/v2/getNetworkOverridesConfig", sim::Fault::body(c.overrides));
    const auto result = options(*e2e);
    // "ntpServers" and "dnsServers" are absent from the answer and stay absent from the result,
    // while "envParams" is written as an empty object though the answer lacks it.
    if (c.logged.empty()) {
      // Present members are written even when empty or false.
      EXPECT_EQ(json::serialize(result.at("getNetworkOverridesConfig")),
                R"({"overrides":{"sysParams":{"managedConfig":false,"country":""},"envParams":{}}})");
    } else {
      EXPECT_FALSE(result.contains("getNetworkOverridesConfig")) << c.overrides;
      EXPECT_THAT(logs(), Contains(LogEntry{"error", c.logged}));
    }
  }
  // Members the controller's configuration lacks are written as null.
  sim.ScriptPath("/api/v2/getControllerConfig",
                 sim::Fault::body(R"({"config":"{\"flags\":{\"enable_centralized_prefix_alloc\":\"1\"}}"})"));
  // Here whole sections are missing from the answer, yet they appear with their fixed fields set
  // to null, unlike the overrides, whose absent members are dropped.
  EXPECT_EQ(json::serialize(options(*e2e).at("getControllerConfig")),
            R"({"config":{"flags":{"enable_centralized_prefix_alloc":"1","enable_deterministic_prefix_alloc":null},)"
            R"("bstarMacParams":{"primary":null,"secondary":null},)"
            R"("prefixAllocParams":{"seedPrefix":null,"allocPrefixLen":null}}})");
}

}  // namespace
}  // namespace dravik::e2e::testing

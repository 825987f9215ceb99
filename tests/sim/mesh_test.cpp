// The generated mesh: deterministic, consistent, mostly online, and fast
// enough for 10,000 nodes.
#include <chrono>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "sim/mesh.hpp"
#include "sim/random.hpp"

namespace dravik::sim {
namespace {

// Depends on every byte of the JSON text, so a change to the generator or to the output format
// changes it too. The test prints the new value when it fails.
constexpr std::uint64_t kMesh200Seed5Digest = 1552503589058153213ull;

TEST(MeshTest, SameSeedSameMeshOtherSeedOtherMesh) {
  const std::string mesh = Mesh::Generate(200, 5).TopologyJson();
  EXPECT_EQ(mesh, Mesh::Generate(200, 5).TopologyJson());
  EXPECT_NE(mesh, Mesh::Generate(200, 6).TopologyJson());
  // The same bytes on every target and word size: a digest taken on amd64.
  EXPECT_EQ(HashText(mesh, 0), kMesh200Seed5Digest) << HashText(mesh, 0);
}

TEST(MeshTest, IsConsistent) {
  // A mesh of one node has no links at all, so the small counts exercise the edge cases and 500
  // the mix of link types.
  for (std::size_t count : {1u, 2u, 10u, 500u}) {
    SCOPED_TRACE(count);
    const Mesh mesh = Mesh::Generate(count, 11);
    ASSERT_EQ(mesh.Nodes().size(), count);
    const std::regex macForm("([0-9a-f]{2}:){5}[0-9a-f]{2}");
    std::set<std::string> names, macs;
    std::size_t online = 0, pops = 0;
    for (const auto& node : mesh.Nodes()) {
      EXPECT_TRUE(names.insert(node.name).second) << node.name;
      EXPECT_TRUE(macs.insert(node.mac).second) << node.mac;
      EXPECT_TRUE(std::regex_match(node.mac, macForm)) << node.mac;
      EXPECT_FALSE(node.wlanMacs.empty());
      // Radio addresses go into the same set as the nodes' own, so no address may appear twice
      // across both kinds.
      for (const auto& radio : node.wlanMacs) EXPECT_TRUE(macs.insert(radio).second) << radio;
      EXPECT_GE(mesh.FindSite(node.siteName), 0) << node.siteName;
      EXPECT_FALSE(node.version.empty());
      online += node.Online();
      pops += node.popNode;
    }
    EXPECT_GE(pops, 1u);
    // At least 70 percent in whole numbers: 10 nodes need 7 online, while with 2 nodes both must
    // be, since 1 * 10 is less than 14.
    EXPECT_GE(online * 10, count * 7) << "most nodes are online";
    std::set<int> types;
    for (const auto& link : mesh.Links()) {
      // A negative index means not found. The assertions stop the test there, because both values
      // index the node list below.
      const auto a = mesh.FindNode(link.aNodeName), z = mesh.FindNode(link.zNodeName);
      ASSERT_GE(a, 0);
      ASSERT_GE(z, 0);
      // The ends are stored in name order, which gives a pair of nodes one spelling and rules out
      // a link from a node to itself.
      EXPECT_LT(link.aNodeName, link.zNodeName);
      // The pointer difference is the link's position in the list. If two links shared a name, the
      // lookup would miss for one of them.
      EXPECT_EQ(mesh.FindLink(link.name), &link - mesh.Links().data());
      // Holds in one direction only: a link may be down although both its ends are online.
      if (link.isAlive) {
        EXPECT_TRUE(mesh.Nodes()[a].Online() && mesh.Nodes()[z].Online()) << link.name;
      }
      types.insert(link.linkType);
    }
    // Every node hangs off the mesh.
    for (std::size_t i = 0; count > 1 && i < mesh.Nodes().size(); ++i) {
      EXPECT_FALSE(mesh.LinksOf(i).empty()) << i;
    }
    // Both link types are demanded only of the large mesh; a small one may lack either.
    if (count >= 500) {
      EXPECT_EQ(types, (std::set<int>{kLinkWireless, kLinkEthernet}));
    }
  }
}

TEST(MeshTest, TenThousandNodesQuicklyAndAboutSixMegabytes) {
  // Only the generation is timed; the JSON text is built after the clock has been read.
  const auto start = std::chrono::steady_clock::now();
  const Mesh mesh = Mesh::Generate(10000, 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Sanitizers and the emulator run many times slower; the bound is for a native build.
  EXPECT_LT(elapsed, std::chrono::milliseconds(DRAVIK_SIM_TEST_SLOWDOWN * 1000));
  const std::size_t size = mesh.TopologyJson().size();
  EXPECT_GT(size, 5'000'000u);
  EXPECT_LT(size, 8'000'000u);
}

}  // namespace
}  // namespace dravik::sim

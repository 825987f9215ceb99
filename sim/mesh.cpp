/*
 * Turns a node count and a seed into a simulated network, then answers lookups on it and renders
 * it as JSON. Builder places the sites with their nodes first and links them afterwards;
 * Mesh::Generate then takes over its vectors and indexes them by name. Sites, nodes and links are
 * referred to by their position in those vectors. One Random feeds all the draws, so a draw added,
 * removed or moved changes what is generated after it, and so does reordering a condition that can
 * skip a draw.
 */
#include "sim/mesh.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "sim/random.hpp"

namespace dravik::sim {
namespace json = boost::json;
namespace {

constexpr std::uint32_t kMaxNodesPerSite = 4;
// How far back in site order a new site looks for its parent: neighbours in
// the order are neighbours on the map, so hops stay short.
constexpr std::uint32_t kParentWindow = 8;
// Site indexes 0, 40, 80 and so on get a node with popNode set, provided the site is a DN site,
// which site 0 always is.
constexpr std::uint32_t kPopEverySites = 40;

struct Release {
  const char* number;
  const char* build;
  std::uint32_t share;  // percent of the nodes running it
};
// The shares must total 100, because pickRelease subtracts them in turn from a draw below 100.
constexpr std::array<Release, 3> kReleases{{
    {"1.2.0", "20230914", 10},
    {"1.2.1", "20231130", 30},
    {"1.3.0", "20240411", 60},
}};

// A locally administered address: the seed's byte keeps two simulators apart,
// `port` is 0 for the node itself and 1 to 4 for its radios.
std::string macAddress(std::uint8_t seedByte, std::uint32_t port, std::size_t node) {
  // The node index fills the last three bytes, so addresses stay distinct up to 16777216 nodes.
  // Node 258 with seed byte 0xab and port 1 becomes 02:ab:01:00:01:02.
  return fmt::format("02:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", seedByte, port, (node >> 16) & 0xff, (node >> 8) & 0xff,
                     node & 0xff);
}

// Treats the shares as adjoining ranges: a draw of 35 is not below 10, becomes 25, is below 30 and
// so picks 1.2.1.
const Release& pickRelease(Random& random) {
  std::uint32_t draw = random.Below(100);
  for (const auto& release : kReleases) {
    if (draw < release.share) return release;
    draw -= release.share;
  }
  return kReleases.back();
}

// Draws 0 to 2, 3, and 4 to 5 give the three non-default states; the other 94 percent keep usType
// 0 and empty strings. Request ids repeat every seven nodes, so nodes 1 and 8 can both carry
// upgrade-1.
UpgradeStatus pickUpgrade(Random& random, std::size_t node) {
  const std::uint32_t draw = random.Below(100);
  if (draw < 3) return {10, "", fmt::format("upgrade-{}", node % 7)};
  if (draw < 4) return {20, "Download timed out", fmt::format("upgrade-{}", node % 7)};
  if (draw < 6) return {50, "", fmt::format("upgrade-{}", node % 7)};
  return {};
}

std::uint32_t pickSiteSize(Random& random) {
  const std::uint32_t draw = random.Below(100);
  if (draw < 35) return 1;
  if (draw < 65) return 2;
  if (draw < 85) return 3;
  return kMaxNodesPerSite;
}

// Reads popNode and nodeType, so both must be set before the call. Nodes without popNode come out
// 3 percent unknown, 9 percent offline and 88 percent online.
std::uint8_t pickStatus(Random& random, const Node& node) {
  if (node.popNode) return kOnlineInitiator;
  const std::uint32_t draw = random.Below(100);
  if (draw < 3) return kStatusUnknown;  // never heard from since the controller started
  if (draw < 12) return kOffline;
  return node.nodeType == kNodeTypeDN && random.Chance(40) ? kOnlineInitiator : kOnline;
}

// sites, dnSite and siteNodes run in parallel by site index; the inner lists of siteNodes hold
// indexes into nodes.
struct Builder {
  Builder(std::size_t nodeCount, std::uint64_t seed)
      : count(nodeCount), random(seed), seedByte(static_cast<std::uint8_t>(Mix(seed) & 0xff)) {}

  std::size_t count;
  Random random;
  std::uint8_t seedByte;
  // Wide enough for the highest number, so names sort in index order: 12000 nodes give node-00001.
  // A site holds at least one node, so the width covers site numbers too. The initializer reads
  // count, which must stay declared above it.
  int nameWidth = static_cast<int>(std::max<std::size_t>(4, fmt::formatted_size("{}", count)));
  std::vector<Site> sites;
  std::vector<bool> dnSite;
  std::vector<std::vector<std::size_t>> siteNodes;
  std::vector<Node> nodes;
  std::vector<Link> links;
  std::unordered_set<std::uint64_t> linked;  // node pairs, lower index first

  void addSite(std::size_t parent) {
    const std::size_t index = sites.size();
    Site site{fmt::format("site-{:0{}}", index + 1, nameWidth), {}};
    if (index == 0) {
      site.location.latitude = random.Between(-40, 60, 6);
      site.location.longitude = random.Between(-170, 170, 6);
    } else {
      // Mesh hops are a few hundred metres.
      site.location.latitude = sites[parent].location.latitude + random.Between(-0.003, 0.003, 6);
      site.location.longitude = sites[parent].location.longitude + random.Between(-0.003, 0.003, 6);
    }
    site.location.altitude = random.Between(4, 80, 2);
    site.location.accuracy = random.Between(0.5, 20, 3);
    sites.push_back(std::move(site));
  }

  void addNode(std::size_t site, bool dn, bool pop) {
    const std::size_t index = nodes.size();
    Node node;
    node.name = fmt::format("node-{:0{}}", index + 1, nameWidth);
    node.mac = macAddress(seedByte, 0, index);
    node.nodeType = dn ? kNodeTypeDN : kNodeTypeCN;
    const std::uint32_t radios = dn ? 1 + random.Below(4) : 1;
    for (std::uint32_t r = 1; r <= radios; ++r) node.wlanMacs.push_back(macAddress(seedByte, r, index));
    node.siteName = sites[site].name;
    node.popNode = pop;
    node.status = pickStatus(random, node);
    node.antAzimuth = random.Between(0, 360, 1);
    node.antElevation = random.Between(-3, 3, 2);
    node.hasCpe = !dn && random.Chance(30);
    node.txGolayIdx = static_cast<int>(1 + random.Below(4));
    node.rxGolayIdx = node.txGolayIdx;
    node.polarity = static_cast<int>(1 + random.Below(2));
    // The index is split over two 16-bit groups under the documentation prefix: index 70000, or
    // 0x11170, gets 2001:db8:1:1170::/64.
    node.prefix = fmt::format("2001:db8:{:x}:{:x}::/64", (index >> 16) & 0xffff, index & 0xffff);
    node.ipv6Address = fmt::format("2001:db8:{:x}:{:x}::1", (index >> 16) & 0xffff, index & 0xffff);
    const Release& release = pickRelease(random);
    node.vantrelVersion = release.number;
    node.version = fmt::format("Vantrel Release {} (build {})", release.number, release.build);
    // Drawn in a statement of its own, since two draws among the arguments of one call could be
    // evaluated in either order.
    const std::uint32_t firmwareMinor = 10 + random.Below(3);
    node.firmwareVersion = fmt::format("10.{}.0.{}", firmwareMinor, 40 + random.Below(60));
    node.hardwareSn = fmt::format("ZX{:010}", random.Next() % 10000000000ull);
    node.upgrade = pickUpgrade(random, index);
    nodes.push_back(std::move(node));
    siteNodes[site].push_back(index);
  }

  void addLink(std::size_t a, std::size_t z, int type) {
    // Names sort like indexes, and a link is named after its ends in that order.
    if (z < a) std::swap(a, z);
    // The lower index fills the upper 32 bits: nodes 3 and 5 give 3 * 2^32 + 5 in whichever order
    // they were passed. A repeated pair returns before any draw, so it leaves the random sequence
    // alone.
    if (!linked.insert(static_cast<std::uint64_t>(a) << 32 | z).second) return;
    Link link;
    link.name = fmt::format("link-{}-{}", nodes[a].name, nodes[z].name);
    link.aNodeName = nodes[a].name;
    link.zNodeName = nodes[z].name;
    link.linkType = type;
    if (type == kLinkWireless) {
      link.aNodeMac = nodes[a].wlanMacs[random.Below(static_cast<std::uint32_t>(nodes[a].wlanMacs.size()))];
      link.zNodeMac = nodes[z].wlanMacs[random.Below(static_cast<std::uint32_t>(nodes[z].wlanMacs.size()))];
    } else {
      link.aNodeMac = nodes[a].mac;
      link.zNodeMac = nodes[z].mac;
    }
    const bool ends = nodes[a].Online() && nodes[z].Online();
    // A link with an end that is not online is dead. With both ends online, ethernet is alive and
    // wireless is in 97 percent of the draws.
    link.isAlive = ends && (type == kLinkEthernet || random.Chance(97));
    link.linkupAttempts = static_cast<int>(random.Below(25));
    links.push_back(std::move(link));
  }

  std::size_t anyNode(std::size_t site) {
    const auto& members = siteNodes[site];
    return members[random.Below(static_cast<std::uint32_t>(members.size()))];
  }

  // A DN site among the few before `site`, or site 0 (always a DN site).
  std::size_t nearbyDnSite(std::size_t site) {
    // Needs a site of at least 1, since site 0 has nothing before it. Site 20 starts from one of
    // 12 to 19, site 3 from one of 0 to 2. The walk back may leave the window, but it ends at site
    // 0 at the latest.
    const auto window = static_cast<std::uint32_t>(std::min<std::size_t>(site, kParentWindow));
    std::size_t candidate = site - 1 - random.Below(window);
    while (candidate > 0 && !dnSite[candidate]) --candidate;
    return candidate;
  }

  // The first pass places sites until count nodes exist, the second links them. A site's parent
  // has a lower index, so following parents leads to site 0 and the links join all nodes into one
  // network. A count of 0 leaves everything empty.
  void build() {
    std::vector<std::size_t> parents;
    for (std::size_t placed = 0; placed < count;) {
      const std::size_t site = sites.size();
      const auto size = static_cast<std::size_t>(std::min<std::size_t>(pickSiteSize(random), count - placed));
      // A CN site therefore has just one node. Parents and second paths are picked among DN sites,
      // so that node ends up with a single link.
      const bool dn = site == 0 || size > 1 || random.Chance(50);
      const std::size_t parent = site == 0 ? 0 : nearbyDnSite(site);
      parents.push_back(parent);
      dnSite.push_back(dn);
      siteNodes.emplace_back();
      addSite(parent);
      // addNode uses the entries of sites and siteNodes for this site, so both must have been
      // added by now.
      for (std::size_t k = 0; k < size; ++k) addNode(site, dn, dn && k == 0 && site % kPopEverySites == 0);
      placed += size;
    }
    for (std::size_t site = 0; site < sites.size(); ++site) {
      const auto& members = siteNodes[site];
      for (std::size_t k = 1; k < members.size(); ++k) addLink(members[k - 1], members[k], kLinkEthernet);
      if (site == 0) continue;
      // Draws in named steps: the order in which arguments are evaluated
      // differs between compilers and targets, and the mesh must not.
      const std::size_t near = anyNode(site);
      const std::size_t far = anyNode(parents[site]);
      addLink(near, far, kLinkWireless);
      // Some DN sites have a second path, as a mesh should.
      if (dnSite[site] && site > 1 && random.Chance(15)) {
        const std::size_t other = nearbyDnSite(site);
        // A second link to the parent could join a different pair of nodes, which `linked` would
        // not catch as a repeat.
        if (other == parents[site]) continue;
        const std::size_t from = anyNode(site);
        const std::size_t to = anyNode(other);
        addLink(from, to, kLinkWireless);
      }
    }
  }
};

json::array stringArray(const std::vector<std::string>& items) {
  json::array array;
  array.reserve(items.size());
  for (const auto& item : items) array.emplace_back(item);
  return array;
}

// Converts and writes one element at a time, so no JSON tree of the whole mesh is held in memory.
// An empty vector gives [].
template <class T, class ToJson>
void appendArray(std::string& out, const std::vector<T>& items, ToJson toJson) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    // Finite numbers only: writing cannot fail.
    (void)AppendJson(out, toJson(items[i]));
  }
  out += ']';
}

}  // namespace

Mesh Mesh::Generate(std::size_t nodes, std::uint64_t seed) {
  Builder builder(nodes, seed);
  builder.build();
  Mesh mesh;
  mesh.name_ = fmt::format("ctlrsim-{}", seed);
  mesh.nodes_ = std::move(builder.nodes);
  mesh.links_ = std::move(builder.links);
  mesh.sites_ = std::move(builder.sites);
  mesh.index();
  return mesh;
}

// Nodes come first because a link finds its ends by name, and those lookups are dereferenced
// unchecked: links must name nodes that exist. The keys are copies, so changing a name or MAC
// through NodeAt does not update them.
void Mesh::index() {
  nodeLinks_.assign(nodes_.size(), {});
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodeByName_.emplace(nodes_[i].name, i);
    nodeByMac_.emplace(nodes_[i].mac, i);
  }
  for (std::size_t i = 0; i < links_.size(); ++i) {
    linkByName_.emplace(links_[i].name, i);
    nodeLinks_[nodeByName_.find(links_[i].aNodeName)->second].push_back(i);
    nodeLinks_[nodeByName_.find(links_[i].zNodeName)->second].push_back(i);
  }
  for (std::size_t i = 0; i < sites_.size(); ++i) siteByName_.emplace(sites_[i].name, i);
}

namespace {
std::ptrdiff_t lookup(const auto& index, std::string_view key) {
  const auto it = index.find(key);
  return it == index.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}
}  // namespace

std::ptrdiff_t Mesh::FindNode(std::string_view name) const { return lookup(nodeByName_, name); }
std::ptrdiff_t Mesh::FindNodeByMac(std::string_view mac) const { return lookup(nodeByMac_, mac); }
std::ptrdiff_t Mesh::FindLink(std::string_view name) const { return lookup(linkByName_, name); }
std::ptrdiff_t Mesh::FindSite(std::string_view name) const { return lookup(siteByName_, name); }

std::string Mesh::TopologyJson() const {
  std::string out;
  out.reserve(nodes_.size() * 640 + 256);
  out += "{\"name\":";
  AppendJsonString(out, name_);
  out += ",\"nodes\":";
  appendArray(out, nodes_, NodeJson);
  out += ",\"links\":";
  appendArray(out, links_, LinkJson);
  out += ",\"sites\":";
  appendArray(out, sites_, SiteJson);
  out += R"(,"config":{"channel":2,"ignition":{"enabled":true,"linkup_interval":5}}})";
  return out;
}

// Holds the topology's fields only: the IPv6 address, versions, serial number and upgrade state
// have to be read from the Node itself.
json::object NodeJson(const Node& node) {
  return {
      {"name", node.name},
      {"node_type", node.nodeType},
      {"mac_addr", node.mac},
      {"pop_node", node.popNode},
      {"status", node.status},
      {"wlan_mac_addrs", stringArray(node.wlanMacs)},
      {"site_name", node.siteName},
      {"ant_azimuth", node.antAzimuth},
      {"ant_elevation", node.antElevation},
      {"has_cpe", node.hasCpe},
      {"golay_idx", {{"txGolayIdx", node.txGolayIdx}, {"rxGolayIdx", node.rxGolayIdx}}},
      {"polarity", node.polarity},
      {"prefix", node.prefix},
  };
}

json::object LinkJson(const Link& link) {
  return {
      {"name", link.name},           {"a_node_name", link.aNodeName}, {"z_node_name", link.zNodeName},
      {"link_type", link.linkType},  {"is_alive", link.isAlive},      {"linkup_attempts", link.linkupAttempts},
      {"a_node_mac", link.aNodeMac}, {"z_node_mac", link.zNodeMac},
  };
}

json::object SiteJson(const Site& site) {
  return {
      {"name", site.name},
      {"location",
       {
           {"latitude", site.location.latitude},
           {"longitude", site.location.longitude},
           {"altitude", site.location.altitude},
           {"accuracy", site.location.accuracy},
       }},
  };
}

}  // namespace dravik::sim

// The simulated controller's network: sites, nodes and links, generated from
// a seed, plus the per-node facts the controller reports in its status dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

namespace dravik::sim {

// Node states as the controller numbers them; above kOffline is online.
inline constexpr std::uint8_t kStatusUnknown = 0;
inline constexpr std::uint8_t kOffline = 1;
inline constexpr std::uint8_t kOnline = 2;
inline constexpr std::uint8_t kOnlineInitiator = 3;

inline constexpr int kNodeTypeCN = 1;
inline constexpr int kNodeTypeDN = 2;
inline constexpr int kLinkWireless = 1;
inline constexpr int kLinkEthernet = 2;

struct Location {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  double accuracy = 0;
};

struct Site {
  std::string name;
  Location location;
};

struct UpgradeStatus {
  int usType = 0;
  std::string reason;
  std::string upgradeReqId;
};

struct Node {
  std::string name;
  std::string mac;                    // lower case, colon separated
  std::vector<std::string> wlanMacs;  // one per radio
  std::string siteName;
  int nodeType = kNodeTypeDN;
  bool popNode = false;
  std::uint8_t status = kOnline;
  double antAzimuth = 0;
  double antElevation = 0;
  bool hasCpe = false;
  int txGolayIdx = 0;
  int rxGolayIdx = 0;
  int polarity = 1;
  std::string prefix;
  // What the node last reported to the controller.
  std::string ipv6Address;
  std::string vantrelVersion;  // the short release number
  std::string version;         // the full version text
  std::string firmwareVersion;
  std::string hardwareSn;
  UpgradeStatus upgrade;

  bool Online() const { return status > kOffline; }
};

struct Link {
  std::string name;
  std::string aNodeName;
  std::string zNodeName;
  std::string aNodeMac;  // the radio's MAC on wireless links, the node's on ethernet links
  std::string zNodeMac;
  int linkType = kLinkWireless;
  bool isAlive = false;
  int linkupAttempts = 0;
};

class Mesh {
 public:
  static Mesh Generate(std::size_t nodes, std::uint64_t seed);

  const std::vector<Node>& Nodes() const { return nodes_; }
  const std::vector<Link>& Links() const { return links_; }
  const std::vector<Site>& Sites() const { return sites_; }

  // Indexes into Nodes()/Links()/Sites(), or -1.
  std::ptrdiff_t FindNode(std::string_view name) const;
  std::ptrdiff_t FindNodeByMac(std::string_view mac) const;  // exact, lower case
  std::ptrdiff_t FindLink(std::string_view name) const;
  std::ptrdiff_t FindSite(std::string_view name) const;

  Node& NodeAt(std::size_t i) { return nodes_[i]; }
  Link& LinkAt(std::size_t i) { return links_[i]; }
  Site& SiteAt(std::size_t i) { return sites_[i]; }

  // The links that end at the node, as indexes into Links().
  const std::vector<std::size_t>& LinksOf(std::size_t node) const { return nodeLinks_[node]; }

  // The topology answer: {"name", "nodes", "links", "sites", "config"}.
  std::string TopologyJson() const;

 private:
  void index();

  std::string name_;
  std::vector<Node> nodes_;
  std::vector<Link> links_;
  std::vector<Site> sites_;
  // Owned keys, so a copied mesh has indexes of its own.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>>;
  Index nodeByName_, nodeByMac_, linkByName_, siteByName_;
  std::vector<std::vector<std::size_t>> nodeLinks_;
};

boost::json::object NodeJson(const Node& node);
boost::json::object LinkJson(const Link& link);
boost::json::object SiteJson(const Site& site);

}  // namespace dravik::sim

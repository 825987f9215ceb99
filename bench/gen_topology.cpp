// Writes a controller topology of 10,000 nodes (about 6 MB) for the filter
// benchmark: nodes, links, sites and a controller config shaped like the
// controller's own topology answer. The same seed gives the same bytes on
// every run and every machine.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "common/json_text.hpp"

namespace json = boost::json;

namespace {

constexpr std::uint32_t kSeed = 20240611;
constexpr int kNodes = 10000;
constexpr int kNodesPerSite = 4;

// Draws from the engine's raw output only: the standard fixes mt19937's
// sequence but not what its distributions make of it.
class Draw {
 public:
  std::uint32_t below(std::uint32_t n) { return engine_() % n; }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  // A uniform value in [lo, hi) rounded to `decimals` places, like a surveyed figure.
  double between(double lo, double hi, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double x = lo + (hi - lo) * (engine_() / 4294967296.0);
    return std::round(x * scale) / scale;
  }

 private:
  std::mt19937 engine_{kSeed};
};

std::string mac(std::uint32_t id, std::uint32_t port) {
  return fmt::format("00:1a:{:02x}:{:02x}:{:02x}:{:02x}", port, (id >> 16) & 0xff, (id >> 8) & 0xff, id & 0xff);
}

std::string nodeName(int i) { return fmt::format("node-{:05d}.mesh", i); }
std::string siteName(int i) { return fmt::format("site-{:04d}", i / kNodesPerSite); }

json::object node(int i, Draw& draw) {
  json::array radios;
  const std::uint32_t radioCount = 1 + draw.below(4);
  for (std::uint32_t r = 0; r < radioCount; ++r) radios.emplace_back(mac(static_cast<std::uint32_t>(i), 0x10 + r));
  const bool pop = i % 97 == 0;
  json::value status = static_cast<std::int64_t>(1 + draw.below(3));
  if (draw.chance(1)) status = nullptr;  // a node the controller has not heard from yet
  return {
      {"name", nodeName(i)},
      {"node_type", draw.chance(80) ? 2 : 1},
      {"mac_addr", mac(static_cast<std::uint32_t>(i), 0)},
      {"pop_node", pop},
      {"status", std::move(status)},
      {"wlan_mac_addrs", std::move(radios)},
      {"site_name", siteName(i)},
      {"ant_azimuth", draw.between(0, 360, 1)},
      {"ant_elevation", draw.between(-5, 5, 2)},
      {"has_cpe", draw.chance(30)},
      {"golay_idx", {{"txGolayIdx", draw.below(4)}, {"rxGolayIdx", draw.below(4)}}},
      {"prefix", fmt::format("2001:db8:{:x}:{:x}::/64", i >> 8, (i & 0xff) << 8)},
      {"polarity", 1 + draw.below(2)},
  };
}

// Neighbours in the node list share a wireless link; every tenth link is a
// wired hop between sites.
json::object link(int i, Draw& draw) {
  const int a = i;
  const int z = (i + 1 + static_cast<int>(draw.below(3))) % kNodes;
  const bool wireless = i % 10 != 0;
  return {
      {"name", fmt::format("link-{}-{}", nodeName(a), nodeName(z))},
      {"a_node_name", nodeName(a)},
      {"z_node_name", nodeName(z)},
      {"link_type", wireless ? 1 : 2},
      {"is_alive", draw.chance(90)},
      {"linkup_attempts", draw.below(40)},
      {"a_node_mac", mac(static_cast<std::uint32_t>(a), 0x10)},
      {"z_node_mac", mac(static_cast<std::uint32_t>(z), 0x10)},
  };
}

json::object site(int i, Draw& draw) {
  json::value accuracy = draw.between(1, 50, 3);
  if (draw.chance(5)) accuracy = nullptr;
  return {
      {"name", siteName(i * kNodesPerSite)},
      {"location",
       {
           {"latitude", draw.between(37.4, 37.5, 4)},
           {"longitude", draw.between(-122.2, -122.1, 4)},
           {"altitude", draw.between(0, 120, 2)},
           {"accuracy", std::move(accuracy)},
       }},
  };
}

json::object topology() {
  Draw draw;
  json::array nodes, links, sites;
  nodes.reserve(kNodes);
  links.reserve(kNodes);
  sites.reserve(kNodes / kNodesPerSite);
  for (int i = 0; i < kNodes; ++i) nodes.emplace_back(node(i, draw));
  for (int i = 0; i < kNodes; ++i) links.emplace_back(link(i, draw));
  for (int i = 0; i < kNodes / kNodesPerSite; ++i) sites.emplace_back(site(i, draw));
  return {
      {"name", "bench-mesh"},
      {"nodes", std::move(nodes)},
      {"links", std::move(links)},
      {"sites", std::move(sites)},
      {"config",
       {
           {"channel", 2},
           {"deterministic_prefix_alloc_params", {{"zones", json::object{}}}},
           {"ignition", {{"enabled", true}, {"linkup_interval", 5}, {"bf_timeout", 15.5}}},
           {"scan_params", {{"scan_interval", 3600}, {"relative_power", -3.5}}},
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  auto text = dravik::ToJson(topology());
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().Message().c_str());
    return 1;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(text->data(), 1, text->size(), out) == text->size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

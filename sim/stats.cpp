// The local stats service's aggregate tables. Figures are fixed per node and
// seed; byte counters grow with the simulator's uptime.
#include <algorithm>
#include <cctype>
#include <set>

#include "sim/controller.hpp"
#include "sim/json_reply.hpp"

namespace dravik::sim {
namespace json = boost::json;
namespace {

// The default window of the mean-link table when the request names none.
constexpr std::int64_t kMeanWindowSeconds = 900;

// Draws for one node's figures: the same node, seed and tag always give the same value.
class Figures {
 public:
  // Mixing the node before the XOR keeps seeds and nodes apart: a plain seed ^ node would give
  // seed 1 with node 2 the same key as seed 2 with node 1.
  Figures(std::uint64_t seed, std::size_t node, std::int64_t uptime) : key_(Mix(seed ^ Mix(node))), uptime_(uptime) {}

  double Between(std::uint64_t tag, double lo, double hi, int decimals) const {
    // A fresh generator for each call makes the value depend on key and tag, not on the order of
    // calls. Two figures drawn with one tag would be tied together, so tags must differ within a
    // node.
    Random random(key_ ^ Mix(tag));
    return random.Between(lo, hi, decimals);
  }
  std::int64_t Whole(std::uint64_t tag, std::uint32_t lo, std::uint32_t hi) const {
    Random random(key_ ^ Mix(tag));
    // Both ends are included: 2 and 12 give Below(11), so 2 to 12. hi must not be less than lo,
    // and the full 32-bit range would wrap to Below(0).
    return lo + random.Below(hi - lo + 1);
  }
  // A counter that started somewhere and grows at a steady rate.
  std::int64_t Counter(std::uint64_t tag, std::uint32_t perSecond) const {
    // Uses two tags, one for the start and one for the rate, so the next figure must begin at tag
    // + 2. With perSecond 20000000 the rate lies between 10000000 and 20000000 and stays fixed, so
    // the counter grows steadily with uptime.
    return Whole(tag, 0, 1000000000u) + Whole(tag + 1, perSecond / 2, perSecond) * uptime_;
  }

 private:
  std::uint64_t key_;
  std::int64_t uptime_;
};

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which a plain char may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view peerRadio(const Link& link, const Node& node) {
  // A node that isn't the A end is taken to be the Z end, so the link must be one of the node's
  // own.
  return link.aNodeName == node.name ? link.zNodeMac : link.aNodeMac;
}
std::string_view ownRadio(const Link& link, const Node& node) {
  return link.aNodeName == node.name ? link.aNodeMac : link.zNodeMac;
}

}  // namespace

// These entry points differ in the table alone; checking the request and picking the nodes are
// shared in aggregateStats.
Reply Controller::getAggrSystemStats(std::string_view body) { return aggregateStats(Table::system, body); }
Reply Controller::getAggrLinkStats(std::string_view body) { return aggregateStats(Table::link, body); }
Reply Controller::getAggrRadioStats(std::string_view body) { return aggregateStats(Table::radio, body); }
Reply Controller::getAggrNetworkStats(std::string_view body) { return aggregateStats(Table::network, body); }
Reply Controller::getAggrMeanLinks(std::string_view body) { return aggregateStats(Table::meanLinks, body); }

Reply Controller::aggregateStats(Table table, std::string_view body) {
  const auto request = ParseObject(body);
  const auto* macs = request ? request->if_contains("macs") : nullptr;
  // Covers a body that didn't parse as well as a missing or wrong "macs". An empty array passes
  // and is answered with an empty array.
  if (!macs || !macs->is_array()) return ErrorReply(400, "Expected a JSON object with an array member \"macs\"");
  std::int64_t endTs = NowSeconds();
  std::int64_t startTs = endTs - kMeanWindowSeconds;
  const auto* start = request->if_contains("startTs");
  const auto* end = request->if_contains("endTs");
  // Both ends must be present and integers; otherwise the window stays the last 900 seconds. The
  // mean-link table is the one that uses it.
  if (start && end && start->is_int64() && end->is_int64()) {
    startTs = start->get_int64();
    endTs = end->get_int64();
  }

  // Read once, so the counters in one reply all belong to the same moment.
  const std::int64_t up = uptime();
  json::array answer;
  // Nodes already handled: a node named twice in the request gets its rows once.
  std::set<std::size_t> answered;
  for (const auto& item : macs->get_array()) {
    if (!item.is_string()) continue;
    const auto found = mesh_.FindNodeByMac(lowerCase(item.get_string()));
    // Entries that aren't strings and MACs of no known node are skipped without failing the
    // request.
    if (found < 0) continue;
    const auto index = static_cast<std::size_t>(found);
    const Node& node = mesh_.Nodes()[index];
    // The stats agent starts reporting when the node first comes up.
    if (node.status == kStatusUnknown || !answered.insert(index).second) continue;
    const Figures figures(seed_, index, up);
    switch (table) {
      case Table::system:
        answer.emplace_back(json::object{
            {"mac", node.mac},
            {"name", node.name},
            {"uptime", figures.Whole(1, 3600, 5000000) + up},
            {"cpu_util", figures.Between(2, 1, 95, 2)},
            {"mem_util", figures.Between(3, 10, 90, 2)},
            {"mem_total", 2097152},
            {"mem_free", figures.Whole(4, 200000, 1800000)},
            {"load_1", figures.Between(5, 0, 4, 2)},
            {"load_5", figures.Between(6, 0, 4, 2)},
            {"temperature", figures.Between(7, 35, 80, 1)},
            {"version", node.vantrelVersion},
        });
        break;
      case Table::link:
      // Both tables walk the node's wireless links and differ in the row they build.
      case Table::meanLinks:
        for (std::size_t l : mesh_.LinksOf(index)) {
          const Link& link = mesh_.Links()[l];
          if (link.linkType != kLinkWireless) continue;
          // The index as salt gives the two ends of a link different tags, so each node reports
          // figures of its own for it.
          const std::uint64_t tag = HashText(link.name, index);
          if (table == Table::link) {
            // A link that is down gets fixed poor figures and zero counters; its tx_power is still
            // drawn. The counters start at tag + 5 and tag + 7 because each takes two tags.
            answer.emplace_back(json::object{
                {"mac", node.mac},
                {"link_name", link.name},
                {"local_mac", ownRadio(link, node)},
                {"peer_mac", peerRadio(link, node)},
                {"is_alive", link.isAlive},
                {"mcs", link.isAlive ? figures.Whole(tag, 2, 12) : 0},
                {"snr", link.isAlive ? figures.Between(tag + 1, 3, 25, 2) : -10.5},
                {"rssi", link.isAlive ? figures.Between(tag + 2, -75, -40, 2) : -90.5},
                {"tx_power", figures.Whole(tag + 3, 5, 21)},
                {"per", link.isAlive ? figures.Between(tag + 4, 0, 2, 4) : 100.5},
                {"tx_bytes", link.isAlive ? figures.Counter(tag + 5, 20000000) : 0},
                {"rx_bytes", link.isAlive ? figures.Counter(tag + 7, 20000000) : 0},
            });
          } else {
            // Ties the means to the minute in which the window starts: startTs 120 and 179 both
            // give 2 and so the same figures, 180 gives 3. endTs has no part in the draw.
            const std::uint64_t window = tag ^ Mix(static_cast<std::uint64_t>(startTs / 60));
            // Here a link that is down shows in availability alone; the other means are drawn as
            // for a live one.
            answer.emplace_back(json::object{
                {"mac", node.mac},
                {"link_name", link.name},
                {"startTs", startTs},
                {"endTs", endTs},
                {"values",
                 {
                     {"snr", figures.Between(window + 1, 3, 25, 2)},
                     {"mcs", figures.Between(window + 2, 2, 12, 2)},
                     {"rssi", figures.Between(window + 3, -75, -40, 2)},
                     {"per", figures.Between(window + 4, 0, 2, 4)},
                     {"tx_power", figures.Between(window + 5, 5, 21, 1)},
                     {"availability", link.isAlive ? figures.Between(window + 6, 95, 100, 3) : 0.5},
                 }},
            });
          }
        }
        break;
      case Table::radio:
        for (std::size_t r = 0; r < node.wlanMacs.size(); ++r) {
          // Ten tags are set aside per radio: the first uses 100 to 105, the second 110 to 115.
          const std::uint64_t tag = 100 + 10 * r;
          answer.emplace_back(json::object{
              {"mac", node.mac},
              {"radio_mac", node.wlanMacs[r]},
              {"channel", 2},
              {"temperature", figures.Between(tag, 40, 85, 1)},
              {"tx_bytes", figures.Counter(tag + 1, 40000000)},
              {"rx_bytes", figures.Counter(tag + 3, 40000000)},
              {"tx_errors", figures.Whole(tag + 5, 0, 500)},
          });
        }
        break;
      case Table::network: {
        // A DN node reports two ports, any other type one.
        const std::size_t ports = node.nodeType == kNodeTypeDN ? 2 : 1;
        for (std::size_t p = 0; p < ports; ++p) {
          // Starts at 200 to stay clear of the system table's small tags and the radios' tags from
          // 100: port 0 uses 200 to 205, port 1 uses 210 to 215.
          const std::uint64_t tag = 200 + 10 * p;
          answer.emplace_back(json::object{
              {"mac", node.mac},
              {"iface", p == 0 ? "nic0" : "nic1"},
              {"up", node.Online()},
              {"link_speed", 10000},
              {"tx_bytes", figures.Counter(tag, 50000000)},
              {"rx_bytes", figures.Counter(tag + 2, 50000000)},
              {"tx_errors", figures.Whole(tag + 4, 0, 50)},
              {"rx_errors", figures.Whole(tag + 5, 0, 50)},
          });
        }
        break;
      }
    }
  }
  // Rows follow the order of "macs" in the request.
  return JsonReply(answer);
}

}  // namespace dravik::sim

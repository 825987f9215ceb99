// Changes of the mesh and the stream events that announce them.
#include <fmt/format.h>

#include "common/json_text.hpp"
#include "sim/controller.hpp"

namespace dravik::sim {
namespace json = boost::json;
namespace {

// Link-down reasons as the controller numbers them; 0 is a link that came up.
constexpr int kReasonNodeDown = 2;
// The highest reason drawn for a random link-down event, which takes its reason from 1 to 6.
constexpr int kMaxReason = 6;

// Down events are rarer than recoveries, so a long run keeps most of the mesh up.
constexpr std::uint32_t kDownPercent = 30;

// If the data cannot be written as JSON, the event goes out with an empty object. Callers thus
// still get an event, which ControllerSim relies on to tell a known item from an unknown one.
Event eventOf(Stream stream, std::string_view id, const json::value& data) {
  auto text = ToJson(data);
  return MakeEvent(stream, id, text ? *text : "{}");
}

// The first index from a random start whose element satisfies `wanted`.
template <class Wanted>
std::ptrdiff_t findFrom(Random& random, std::size_t count, Wanted wanted) {
  // Nothing can be drawn from an empty range, and the modulo below would divide by zero.
  if (count == 0) return -1;
  const std::size_t start = random.Below(static_cast<std::uint32_t>(count));
  for (std::size_t k = 0; k < count; ++k) {
    // Wraps round so that each index is tried once: with 5 elements and start 3 the order is 3, 4,
    // 0, 1, 2.
    const std::size_t i = (start + k) % count;
    if (wanted(i)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

}  // namespace

// Takes the lock and resolves the name, then leaves the work to the private function of nearly the
// same name, which RandomEvent also calls with the lock already held.
std::vector<Event> Controller::SetNodeStatus(std::string_view mac, std::uint8_t status) {
  std::lock_guard lock(mutex_);
  const auto node = mesh_.FindNodeByMac(mac);
  if (node < 0) return {};
  return setNodeStatus(static_cast<std::size_t>(node), status);
}

std::vector<Event> Controller::SetLinkAlive(std::string_view name, bool alive) {
  std::lock_guard lock(mutex_);
  const auto link = mesh_.FindLink(name);
  if (link < 0) return {};
  // Reason 1 marks a link taken down directly, as opposed to one lost with its node.
  return setLinkAlive(static_cast<std::size_t>(link), alive, alive ? 0 : 1);
}

std::vector<Event> Controller::EditSite(std::string_view name, const Location& location) {
  std::lock_guard lock(mutex_);
  const auto index = mesh_.FindSite(name);
  if (index < 0) return {};
  Site& site = mesh_.SiteAt(static_cast<std::size_t>(index));
  site.location = location;
  // The site was changed in place through a reference, so the kept answers have to be dropped
  // here. The event is built afterwards and carries the new location.
  meshChanged();
  return {eventOf(Stream::topology, "EVENT_EDIT_SITE", SiteJson(site))};
}

// A node that goes down takes its links with it; one that comes up brings
// back its links to nodes that are up.
std::vector<Event> Controller::setNodeStatus(std::size_t index, std::uint8_t status) {
  Node& node = mesh_.NodeAt(index);
  // Must be set before the loop over the links, since node.Online() there has to see the new
  // status.
  node.status = status;
  meshChanged();
  std::vector<Event> events{eventOf(Stream::statusChanges, "EVENT_NODE_STATUS",
                                    json::object{{"mac_addr", node.mac}, {"name", node.name}, {"status", status}})};
  for (std::size_t l : mesh_.LinksOf(index)) {
    const Link& link = mesh_.Links()[l];
    const auto& peerName = link.aNodeName == node.name ? link.zNodeName : link.aNodeName;
    // The link is up only if both ends are online. The peer is looked up by name, so each link
    // must name nodes that exist in the mesh.
    const bool up = node.Online() && mesh_.Nodes()[static_cast<std::size_t>(mesh_.FindNode(peerName))].Online();
    // Links already in the right state cause no event. If a node with three dead links comes up
    // and one peer is offline, the result is the node event followed by two link events.
    if (up != link.isAlive) {
      auto more = setLinkAlive(l, up, up ? 0 : kReasonNodeDown);
      events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  return events;
}

std::vector<Event> Controller::setLinkAlive(std::size_t index, bool alive, int reason) {
  Link& link = mesh_.LinkAt(index);
  link.isAlive = alive;
  // Counts each call that sets the link up, even if it was up before. The event is built after
  // this, so it shows the new count and state.
  if (alive) ++link.linkupAttempts;
  meshChanged();
  return {
      eventOf(Stream::statusChanges, "EVENT_LINK_STATUS", json::object{{"link", LinkJson(link)}, {"reason", reason}})};
}

std::vector<Event> Controller::RandomEvent(Random& random) {
  std::lock_guard lock(mutex_);
  const auto& nodes = mesh_.Nodes();
  const auto& links = mesh_.Links();
  // Of 100 values, 0 to 34 choose a node change, 35 to 69 a link, 70 to 79 a site, 80 to 89 a ping
  // and 90 to 99 an iperf report. A branch that finds no candidate falls through to the next, so a
  // value of 10 can still end as a link event or a site edit.
  const std::uint32_t kind = random.Below(100);
  const bool down = random.Chance(kDownPercent);

  if (kind < 35) {
    // POP nodes stay up: the mesh hangs off them.
    auto node =
        findFrom(random, nodes.size(), [&](std::size_t i) { return !nodes[i].popNode && nodes[i].Online() == down; });
    // A recovery was drawn but no eligible node is offline, so an online one goes down instead.
    if (node < 0 && !down)
      node = findFrom(random, nodes.size(), [&](std::size_t i) { return !nodes[i].popNode && nodes[i].Online(); });
    if (node >= 0) {
      const auto i = static_cast<std::size_t>(node);
      // Read from the node itself and not from the draw, because the second search may have
      // reversed the direction.
      const bool up = !nodes[i].Online();
      const std::uint8_t status = up ? (nodes[i].nodeType == kNodeTypeDN ? kOnlineInitiator : kOnline) : kOffline;
      return setNodeStatus(i, status);
    }
  }
  if (kind < 70) {
    const auto eligible = [&](std::size_t i, bool alive) {
      const Link& link = links[i];
      return link.linkType == kLinkWireless && link.isAlive == alive &&
             nodes[static_cast<std::size_t>(mesh_.FindNode(link.aNodeName))].Online() &&
             nodes[static_cast<std::size_t>(mesh_.FindNode(link.zNodeName))].Online();
    };
    auto link = findFrom(random, links.size(), [&](std::size_t i) { return eligible(i, !down); });
    if (link < 0 && !down) link = findFrom(random, links.size(), [&](std::size_t i) { return eligible(i, true); });
    if (link >= 0) {
      const bool alive = !links[static_cast<std::size_t>(link)].isAlive;
      // Below(6) yields 0 to 5, so adding 1 gives reasons 1 to 6 and leaves 0 to links that came
      // up.
      return setLinkAlive(static_cast<std::size_t>(link), alive,
                          alive ? 0 : 1 + static_cast<int>(random.Below(kMaxReason)));
    }
  }
  if (kind < 80 && !mesh_.Sites().empty()) {
    Site& site = mesh_.SiteAt(random.Below(static_cast<std::uint32_t>(mesh_.Sites().size())));
    site.location.altitude = random.Between(4, 80, 2);
    meshChanged();
    return {eventOf(Stream::topology, "EVENT_EDIT_SITE", SiteJson(site))};
  }
  // Both ends are drawn independently, so source and destination can be the same node.
  const Node& src = nodes[random.Below(static_cast<std::uint32_t>(nodes.size()))];
  const Node& dst = nodes[random.Below(static_cast<std::uint32_t>(nodes.size()))];
  // Ping and iperf reports share this counter: a ping with 7 may be followed by an iperf report
  // with 8.
  ++pingSeq_;
  if (kind < 90) {
    return {eventOf(Stream::pingStatus, "EVENT_PING_LIVE_SYNC",
                    json::object{{"src_mac", src.mac},
                                 {"dst_mac", dst.mac},
                                 {"seq", pingSeq_},
                                 {"rtt_ms", random.Between(0.2, 40, 3)},
                                 {"ttl", 64}})};
  }
  return {eventOf(Stream::iperfStatus, "EVENT_IPERF_LIVE_SYNC",
                  json::object{{"src_mac", src.mac},
                               {"dst_mac", dst.mac},
                               {"seq", pingSeq_},
                               {"interval_s", 1},
                               {"bitrate_mbps", random.Between(50, 1800, 2)},
                               {"retransmits", random.Below(20)}})};
}

}  // namespace dravik::sim

// The four event streams: "event:" and "data:" lines for scripted changes,
// pushed events and the generated background activity.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace dravik::sim::testing {
namespace {
namespace json = boost::json;

// `id` is the text after "event: " and `data` the text after "data: ", not yet parsed.
struct ReadEvent {
  std::string id;
  std::string data;
};

// The next event on the stream, blank lines skipped.
Expected<ReadEvent> nextEvent(StreamReader& reader) {
  // Also skips the blank line that ends the previous event, so calls can follow one another
  // directly.
  auto line = reader.ReadLine();
  while (line && line->empty()) line = reader.ReadLine();
  if (!line) return line.error();
  if (!line->starts_with("event: ")) return Errorf("expected an event line, got \"{}\"", *line);
  auto data = reader.ReadLine();
  if (!data) return data.error();
  if (!data->starts_with("data: ")) return Errorf("expected a data line, got \"{}\"", *data);
  // Cuts off the prefixes checked above, "event: " with 7 characters and "data: " with 6, so
  // "event: EVENT_EDIT_SITE" gives "EVENT_EDIT_SITE".
  return ReadEvent{line->substr(7), data->substr(6)};
}

class StreamTest : public SimTest {
 protected:
  std::unique_ptr<StreamReader> open(Stream stream, unsigned version = 11) {
    // Taken before connecting, because a test may open several streams. Waiting for a count above
    // this one detects the new listener whatever was there before.
    const std::size_t before = sim_.Listeners(stream);
    // The version is HTTP's major and minor digit together: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    auto call = Call("GET", std::string(StreamPath(stream)));
    call.version = version;
    auto reader = StreamReader::Open(call);
    if (!reader) {
      ADD_FAILURE() << reader.error().Message();
      return nullptr;
    }
    EXPECT_EQ((*reader)->Status(), 200u);
    // Events reach the connections listening when they happen.
    EXPECT_TRUE(WaitFor([&] { return sim_.Listeners(stream) > before; }));
    return std::move(*reader);
  }
};

TEST_F(StreamTest, NodeGoingDownIsAnnouncedWithItsLinks) {
  auto reader = open(Stream::statusChanges);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->Chunked());
  const Mesh mesh = sim_.Topology();
  std::size_t index = 0;
  // Looks for a node that is not a popNode, is online and has links, so that taking it down is a
  // real change that can reach links too. The assertion below catches a mesh without one.
  while (index < mesh.Nodes().size() &&
         (mesh.Nodes()[index].popNode || !mesh.Nodes()[index].Online() || mesh.LinksOf(index).empty()))
    ++index;
  ASSERT_LT(index, mesh.Nodes().size());
  const Node& node = mesh.Nodes()[index];
  ASSERT_TRUE(sim_.SetNodeStatus(node.mac, kOffline));

  auto event = nextEvent(*reader);
  ASSERT_TRUE(event) << event.error().Message();
  EXPECT_EQ(event->id, "EVENT_NODE_STATUS");
  const auto data = ParseJson(event->data);
  EXPECT_EQ(data.at("mac_addr"), node.mac.c_str());
  EXPECT_EQ(data.at("status").to_number<int>(), kOffline);

  // Counted in the snapshot taken before the node went down. Links that were already dead do not
  // change and are announced by no event, so exactly this many are read after the node's own.
  std::size_t alive = 0;
  for (std::size_t l : mesh.LinksOf(index)) alive += mesh.Links()[l].isAlive;
  for (std::size_t k = 0; k < alive; ++k) {
    auto linkEvent = nextEvent(*reader);
    ASSERT_TRUE(linkEvent) << linkEvent.error().Message();
    EXPECT_EQ(linkEvent->id, "EVENT_LINK_STATUS");
    const auto link = ParseJson(linkEvent->data);
    EXPECT_EQ(link.at("link").at("is_alive"), false);
    EXPECT_TRUE(link.at("link").at("a_node_name").is_string());
    EXPECT_TRUE(link.at("link").at("z_node_mac").is_string());
    EXPECT_TRUE(link.at("reason").is_int64());
  }
}

TEST_F(StreamTest, LinkAndSiteChangesAreAnnounced) {
  auto status = open(Stream::statusChanges);
  auto topology = open(Stream::topology);
  ASSERT_TRUE(status && topology);
  const Mesh mesh = sim_.Topology();
  const Link& link = mesh.Links().front();
  // Flips whatever state the link has, so that the call is a change in either case.
  ASSERT_TRUE(sim_.SetLinkAlive(link.name, !link.isAlive));
  // A name that is not in the mesh is refused.
  EXPECT_FALSE(sim_.SetLinkAlive("no-such-link", true));
  auto linkEvent = nextEvent(*status);
  ASSERT_TRUE(linkEvent) << linkEvent.error().Message();
  EXPECT_EQ(linkEvent->id, "EVENT_LINK_STATUS");
  EXPECT_EQ(ParseJson(linkEvent->data).at("link").at("name"), link.name.c_str());
  EXPECT_EQ(ParseJson(linkEvent->data).at("link").at("is_alive"), !link.isAlive);

  ASSERT_TRUE(sim_.EditSite(mesh.Sites().front().name, {12.5, 45.25, 30.5, 2.5}));
  auto siteEvent = nextEvent(*topology);
  ASSERT_TRUE(siteEvent) << siteEvent.error().Message();
  EXPECT_EQ(siteEvent->id, "EVENT_EDIT_SITE");
  // 12.5 has an exact binary form, so it can be compared for equality after the trip through JSON.
  EXPECT_EQ(ParseJson(siteEvent->data).at("location").at("latitude"), 12.5);
}

TEST_F(StreamTest, PushedEventsReachOnlyTheirStream) {
  auto ping = open(Stream::pingStatus);
  auto iperf = open(Stream::iperfStatus);
  ASSERT_TRUE(ping && iperf);
  // Both streams are open before either event is pushed, so an event sent to the wrong one would
  // be seen by its reader.
  sim_.PushEvent(Stream::pingStatus, "EVENT_PING_LIVE_SYNC", R"({"seq":1})");
  sim_.PushEvent(Stream::iperfStatus, "EVENT_IPERF_LIVE_SYNC", R"({"seq":2})");
  auto first = nextEvent(*ping);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->id, "EVENT_PING_LIVE_SYNC");
  EXPECT_EQ(first->data, R"({"seq":1})");
  auto second = nextEvent(*iperf);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->id, "EVENT_IPERF_LIVE_SYNC");
  // The blank line that ends the event, and nothing else on the ping stream.
  auto end = ping->ReadLine();
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_EQ(*end, "");
  // Silence for 200 ms after the closing blank line shows that the iperf event, pushed right after
  // the ping event, did not come here as well.
  EXPECT_FALSE(ping->ReadLine(200ms));
}

TEST_F(StreamTest, RawTextArrivesAsPushed) {
  auto reader = open(Stream::topology);
  ASSERT_TRUE(reader);
  // Puts the data line first and leaves out the space after "event:". nextEvent() would reject
  // both, so the lines are read one by one and compared as they are.
  sim_.PushRaw(Stream::topology, "data: {\"early\":1}\nevent:EVENT_ADD_NODE\n");
  auto first = reader->ReadLine();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, R"(data: {"early":1})");
  auto second = reader->ReadLine();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, "event:EVENT_ADD_NODE");
}

TEST_F(StreamTest, Http10ClientGetsACloseDelimitedStream) {
  // HTTP/1.0 has no chunked encoding, so the end of the body can only be shown by closing the
  // connection.
  auto reader = open(Stream::statusChanges, 10);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->Chunked());
  sim_.PushEvent(Stream::statusChanges, "EVENT", R"({"reason":"x"})");
  auto event = nextEvent(*reader);
  ASSERT_TRUE(event) << event.error().Message();
  EXPECT_EQ(event->id, "EVENT");
}

TEST_F(StreamTest, StopEndsTheStreams) {
  auto reader = open(Stream::statusChanges);
  ASSERT_TRUE(reader);
  sim_.Stop();
  const auto line = reader->ReadLine(2s);
  ASSERT_FALSE(line);
  // A read fails both when the stream ends and when nothing arrives in time. Ruling out the
  // timeout message leaves the ending that Stop() should cause.
  EXPECT_NE(line.error().Message(), "time limit passed");
}

class GeneratedEventsTest : public SimTest {
 protected:
  // withEvents() is static because it runs to build the base class's argument, before this object
  // is constructed.
  GeneratedEventsTest() : SimTest(withEvents()) {}
  static SimOptions withEvents() {
    SimOptions options = Options(40, 3);
    // This rate makes the simulator produce events by itself, so the test below changes and pushes
    // nothing.
    options.eventRate = 200;
    return options;
  }
};

TEST_F(GeneratedEventsTest, StreamsCarryBackgroundActivity) {
  auto call = Call("GET", "/api/stream/statusChanges");
  auto reader = StreamReader::Open(call);
  ASSERT_TRUE(reader) << reader.error().Message();
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // The first dereference takes the reader's pointer out of the Expected, the second reaches the
    // reader itself.
    auto event = nextEvent(**reader);
    ASSERT_TRUE(event) << event.error().Message();
    ids.insert(event->id);
    EXPECT_TRUE(ParseJson(event->data).is_object());
  }
  // The kinds of event are not fixed in advance, so it is enough that one of the 20 reports a node
  // or link status.
  EXPECT_TRUE(ids.count("EVENT_NODE_STATUS") || ids.count("EVENT_LINK_STATUS"));
}

}  // namespace
}  // namespace dravik::sim::testing

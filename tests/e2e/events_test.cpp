// The controller's event streams: lines of one stream turned into messages,
// and the four streams read through the listener from the controller
// simulator.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "sim/controller_sim.hpp"
#include "tests/e2e/e2e_fixture.hpp"

namespace dravik::e2e::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Checks how the lines of a controller event stream become messages for the agent. The helpers
// spell out the expected JSON as text, with the time replaced by T. EventsTest then drives either
// one builder, fed line by line, or the whole listener against the simulator; both put messages on
// one event queue, which drain() empties into `received`. The adapter's tasks run on the fixture's
// loop, so a test has to drive that loop before it looks at a result. LinesTest and LinkLinesTest
// use the builder, StreamsTest the listener.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Whole seconds, rounded down, the unit of "eTime". A start taken this way before the work is not
// later than a stamp made during it, unless the clock is set back.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A message whose "eTime" lies in [from, to] with that number written as T,
// so that the rest compares as exact text.
std::string withTimeChecked(std::string text, std::int64_t from, std::int64_t to) {
  constexpr std::string_view kKey = R"("eTime":)";
  const auto at = text.find(kKey);
  // Notifications carry no "eTime" of their own and pass unchanged. The same key inside their
  // quoted data does not match either, since a backslash stands before its closing quote there.
  if (at == std::string::npos) return text;
  const auto digits = at + kKey.size();
  // The number ends at the first character that is no digit: "eTime":1700000000,"desc" becomes
  // "eTime":T,"desc". A negative or quoted time leaves no digits, and std::stoll then throws,
  // which fails the test.
  const auto end = text.find_first_not_of("0123456789", digits);
  const std::int64_t time = std::stoll(text.substr(digits, end - digits));
  EXPECT_GE(time, from) << text;
  EXPECT_LE(time, to) << text;
  return text.replace(digits, end - digits, "T");
}

// An empty `mac` or `desc` leaves its key out altogether, rather than writing an empty string. Key
// order is fixed, because messages are compared as text. The first literal is no format string, so
// its braces stand single, while those given to fmt::format are doubled.
std::string nodeEvent(std::string_view mac, std::string_view id, std::string_view desc = "") {
  std::string text = R"({"msgType":699,"deviceInfo":{)";
  if (!mac.empty()) text += fmt::format(R"("mac":"{}",)", mac);
  text += fmt::format(R"("eType":"Zarvix60"}},"eId":"{}","eTime":T)", id);
  if (!desc.empty()) text += fmt::format(R"(,"desc":"{}")", desc);
  return text + "}";
}

// `data` as it appears inside the notification: a JSON string.
std::string notification(std::string_view type, std::string_view id, std::string_view quotedData) {
  // `quotedData` is inserted as it is, so it has to bring its own quotes and escapes. The id comes
  // before the type here because the text places "eId" first, the reverse of the parameter order.
  return fmt::format(R"({{"msgType":650,"data":{{"data":{},"eId":"{}"}},"mode":"e2e","type":"{}"}})", quotedData, id,
                     type);
}

// Tests fill this by position, so a field added in the middle shifts their values. `mac` is the
// A-side node's address as found by the lookup, and `peer` is the Z-side address after its prefix
// has been rewritten.
struct linkExpectation {
  std::string mac;
  bool alive = true;
  std::string peer;
  int linkType = 1;
  std::string name;
  int attempts = 0;
  int reason = 0;
};

// The status is inverted: a live link gives 0 and "Up", a dead one 1 and "Down". The name appears
// twice, in the payload and in the description.
std::string linkEvent(const linkExpectation& link) {
  return fmt::format(
      R"({{"msgType":699,"deviceInfo":{{"mac":"{}","eType":"Zarvix60"}},"varPayload":{{"status":{},"peer_node":"{}",)"
      R"("link_type":{},"name":"{}","linkup_attempts":{},"reason":{}}},"eId":"WIRELESS_LINK_STATUS","eTime":T,)"
      R"("desc":"Link {} is {}."}})",
      link.mac, link.alive ? 0 : 1, link.peer, link.linkType, link.name, link.attempts, link.reason, link.name,
      link.alive ? "Up" : "Down");
}

// Turns a task without a result into one that yields true at its end, so a test has a value to
// expect. An exception from the task passes through the co_await and no value is returned.
boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// The coroutine holds its own share of the queue, so the queue stays alive during a send that has
// to wait. With a queue without room the send completes when the builder takes the line.
boost::asio::awaitable<bool> handOver(std::shared_ptr<LineQueue> lines, std::string line) {
  co_await lines->async_send(boost::system::error_code(), std::move(line), boost::asio::use_awaitable);
  co_return true;
}

// The builder and the listener each have a scope and an ended flag. Their completion handlers
// write that flag through `this`, so whatever was started has to end before the fixture is
// destroyed.
class EventsTest : public E2ETest {
 protected:
  // A scope that is still set means its task was not stopped, for instance because an ASSERT left
  // the test early. Both are ended before the base class moves the log elsewhere, so their last
  // entries still reach the file.
  void TearDown() override {
    if (builderCtx) stopBuilder();
    if (listenerCtx) stopListener();
    E2ETest::TearDown();
  }

  // Runs the event loop until `done` holds, for at most `bound`.
  bool runUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // Checked before the deadline, so a condition that came true in the last slice still counts,
      // and one that already holds runs no handler.
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // A loop that ran out of work stays stopped, and without a restart later runs would return
      // at once. Running one handler at a time, with a wait of at most 20ms, lets `done` also
      // notice changes made on the simulator's thread.
      io.restart();
      io.run_one_for(20ms);
    }
  }
  void runFor(std::chrono::steady_clock::duration span) {
    // The condition never holds, so the whole span passes. Tests use this to give messages they do
    // not expect time to show up.
    runUntil([] { return false; }, span);
  }

  // Cancels from inside the event loop, as the agent does: cancelled from
  // outside it, a task's cancellation is delivered later, and a task that
  // ends in between leaves that delivery pointing at freed memory.
  void cancel(const Context::Ptr& scope) {
    // Shared with the handler rather than captured by reference, so the handler may still run
    // after a timeout has made this function return.
    auto cancelled = std::make_shared<bool>(false);
    boost::asio::post(io, [scope, cancelled] {
      scope->Cancel();
      *cancelled = true;
    });
    ASSERT_TRUE(runUntil([&] { return *cancelled; }, 5s));
  }

  // Moves what the adapter pushed so far to `received`.
  void drain() {
    // Takes what is ready and neither waits nor drives the loop. Messages keep their order, and
    // those from earlier calls stay in `received`.
    while (events->try_receive(
        [&](boost::system::error_code, std::string text) { received.push_back(std::move(text)); })) {
    }
  }
  // `count` includes what `received` already holds, so clear it before waiting for a new batch.
  // More than `count` may arrive; a test that wants an exact number goes on running for a while
  // and drains again.
  bool receive(std::size_t count, std::chrono::steady_clock::duration bound = 10s) {
    return runUntil(
        [&] {
          drain();
          return received.size() >= count;
        },
        bound);
  }
  // Returns changed copies and leaves `received` with the real times. `since` has to be taken
  // before the work starts, since each time must lie between it and now.
  std::vector<std::string> receivedTimed() const {
    std::vector<std::string> texts;
    for (const auto& text : received) texts.push_back(withTimeChecked(text, since, nowSeconds()));
    return texts;
  }

  // A builder reading a line queue without room: a line handed over is a
  // line the builder took, so handing over one more line means the previous
  // one has been handled completely.
  void startBuilder() {
    lines = std::make_shared<LineQueue>(io.get_executor(), 0);
    // A scope of its own, so that cancelling this builder leaves `ctx` usable for the next one.
    builderCtx = ctx->WithCancel();
    builderEnded = false;
    builderCtx->Spawn(E2ETestAccess::constructAndPushEvent(*e2e, builderCtx, lines, events),
                      [this](std::exception_ptr) { builderEnded = true; });
  }
  void send(std::string line) {
    ASSERT_TRUE(http::testing::RunFor(io, handOver(lines, std::move(line)))) << "the builder took no line";
  }
  // The blank line pushes nothing itself. Once the builder has taken it, the messages of the line
  // before it are on the queue.
  void settle() { send("\n"); }
  void stopBuilder() {
    cancel(builderCtx);
    // Waits for the task to end, not just for the cancellation, as its completion handler still
    // writes to the fixture. The reset afterwards tells TearDown that nothing is left to stop.
    EXPECT_TRUE(runUntil([&] { return builderEnded; }, 5s)) << "the builder did not end";
    builderCtx.reset();
  }

  // The messages one fresh builder pushes for `texts`.
  std::vector<std::string> build(const std::vector<std::string>& texts) {
    // A new queue, an empty `received` and a new start time keep one table case from seeing
    // messages of another. The pending id goes with the old builder.
    events = std::make_shared<agent::EventQueue>(io.get_executor(), 50);
    received.clear();
    since = nowSeconds();
    startBuilder();
    for (const auto& text : texts) send(text);
    // Without this the cancellation could reach the builder while it still works on the last line,
    // and that line's message could be missing.
    settle();
    stopBuilder();
    drain();
    return receivedTimed();
  }

  // The simulator has to serve before the adapter is made: the adapter needs its URL, and the
  // onboard start-up already sends a request to it.
  void startSim() {
    sim.emplace(sim::SimOptions{});
    ASSERT_TRUE(sim->RunInBackground());
    e2e = adapter("onboard", sim->URL());
  }

  void startListener() {
    since = nowSeconds();
    listenerCtx = ctx->WithCancel();
    listenerEnded = false;
    // This only queues the listener; it begins when the loop is next driven. Tests that push
    // events therefore wait for streamsOpen() first.
    boost::asio::co_spawn(io, e2e->EventStreamListener(listenerCtx, events),
                          [this](std::exception_ptr) { listenerEnded = true; });
  }
  // Compares for equality, not for a minimum: streamsOpen(0) means every connection is closed, and
  // streamsOpen(1) also fails if a second listener opened connections of its own.
  bool streamsOpen(std::size_t each = 1) const {
    return std::all_of(sim::kStreams.begin(), sim::kStreams.end(),
                       [&](sim::Stream stream) { return sim->Listeners(stream) == each; });
  }
  void stopListener() {
    cancel(listenerCtx);
    EXPECT_TRUE(runUntil([&] { return listenerEnded; }, 5s)) << "the listener did not end";
    listenerCtx.reset();
  }

  // Compares only the beginning of the text, because many entries end in data or error details.
  // The count covers the whole test, so a later check has to include earlier matches. This
  // overload hides the base class's exact-match one.
  std::size_t logged(std::string_view level, std::string_view start) const {
    const auto entries = logs();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const LogEntry& e) {
      return e.level == level && e.msg.starts_with(start);
    }));
  }

  // Destroyed after the simulator, which is declared further down, and before the loop in the base
  // class. The listener has been stopped by TearDown at that point.
  std::unique_ptr<E2E> e2e;
  // Tests may replace this queue, so a task works with the one it was given at its start. The room
  // of 50 lets a batch be pushed before anyone drains it.
  std::shared_ptr<agent::EventQueue> events = std::make_shared<agent::EventQueue>(io.get_executor(), 50);
  std::vector<std::string> received;
  std::int64_t since = 0;

  std::shared_ptr<LineQueue> lines;
  Context::Ptr builderCtx;
  bool builderEnded = false;

  std::optional<sim::ControllerSim> sim;
  Context::Ptr listenerCtx;
  bool listenerEnded = false;
};

// The lines of one stream, without a controller to ask: node status,
// notifications and the lines that push nothing.
class LinesTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    e2e = adapter("external", api.URL());
  }
};

// `lines` go to one fresh builder in this order, and `pushed` is the exact sequence expected from
// it; an empty `pushed` means that no message may appear.
struct lineCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> pushed;
};

// Node status 3 and 2 both give STATUS_UP, 3 with a description; 1 gives STATUS_DOWN, and 0 leaves
// the stream's own id. An unreadable payload still pushes a message, but without a MAC. That
// includes status 256, where the valid address beside it is lost too.
TEST_F(LinesTest, EachStreamLineBecomesItsMessage) {
  const std::string nodeStatus = "event: EVENT_NODE_STATUS\n";
  const std::string addNode = "event: EVENT_ADD_NODE\n";
  // A notification id stays pending, so each further data line pushes one more message. Without a
  // blank after the colon, "data:{}" is carried whole, prefix included, while "event:EVENT" sets
  // no id at all.
  const std::vector<lineCase> cases = {
      {"initiator up",
       {nodeStatus, "data: {\"mac_addr\":\"aa:bb:cc:dd:ee:ff\",\"status\":3}\n"},
       {nodeEvent("AA:BB:CC:DD:EE:FF", "STATUS_UP", "Device is online (initiator)")}},
      {"up",
       {nodeStatus, "data: {\"mac_addr\":\"aa:bb:cc:dd:ee:0f\",\"status\":2}\n"},
       {nodeEvent("AA:BB:CC:DD:EE:0F", "STATUS_UP")}},
      {"down",
       {nodeStatus, "data: {\"mac_addr\":\"aa:bb:cc:dd:ee:ff\",\"status\":1}\n"},
       {nodeEvent("AA:BB:CC:DD:EE:FF", "STATUS_DOWN")}},
      {"never seen",
       {nodeStatus, "data: {\"mac_addr\":\"aa:bb:cc:dd:ee:ff\",\"status\":0}\n"},
       {nodeEvent("AA:BB:CC:DD:EE:FF", "EVENT_NODE_STATUS")}},
      {"node payload not JSON", {nodeStatus, "data: {not json\n"}, {nodeEvent("", "EVENT_NODE_STATUS")}},
      {"node payload null", {nodeStatus, "data: null\n"}, {nodeEvent("", "EVENT_NODE_STATUS")}},
      {"node status out of range",
       {nodeStatus, "data: {\"mac_addr\":\"aa:bb:cc:dd:ee:ff\",\"status\":256}\n"},
       {nodeEvent("", "EVENT_NODE_STATUS")}},
      // The first data line rewrites the id to one the builder does not know.
      {"second node data line",
       {nodeStatus, "data: {\"mac_addr\":\"aa:bb:cc:dd:ee:ff\",\"status\":2}\n",
        "data: {\"mac_addr\":\"aa:bb:cc:dd:ee:ff\",\"status\":2}\n"},
       {nodeEvent("AA:BB:CC:DD:EE:FF", "STATUS_UP")}},
      {"second node data line keeping the id",
       {nodeStatus, "data: {\"mac_addr\":\"aa:bb:cc:dd:ee:01\",\"status\":0}\n",
        "data: {\"mac_addr\":\"aa:bb:cc:dd:ee:02\",\"status\":0}\n"},
       {nodeEvent("AA:BB:CC:DD:EE:01", "EVENT_NODE_STATUS"), nodeEvent("AA:BB:CC:DD:EE:02", "EVENT_NODE_STATUS")}},
      {"notification",
       {addNode, "data: {\"name\":\"node-9\"}\n"},
       {notification("TOPOLOGY_CHANGE", "EVENT_ADD_NODE", R"("{\"name\":\"node-9\"}")")}},
      {"two notification data lines",
       {addNode, "data: {\"a\":1}\n", "data: [2]\n"},
       {notification("TOPOLOGY_CHANGE", "EVENT_ADD_NODE", R"("{\"a\":1}")"),
        notification("TOPOLOGY_CHANGE", "EVENT_ADD_NODE", R"("[2]")")}},
      {"white space around id and data",
       {"event:  \tEVENT \r\n", "data:   {\"a\": 1}  \r\n"},
       {notification("EVENT", "EVENT", R"("{\"a\": 1}")")}},
      {"data line without a blank", {"event: EVENT\n", "data:{}\n"}, {notification("EVENT", "EVENT", R"("data:{}")")}},
      {"other lines ignored",
       {"event: EVENT\n", ": comment\n", "id: 7\n", "\n", "retry: 10\n", "data: 1\n"},
       {notification("EVENT", "EVENT", R"("1")")}},
      {"a later event line replaces the pending one",
       {nodeStatus, "event: EVENT_DEL_LINK\n", "data: {}\n"},
       {notification("TOPOLOGY_CHANGE", "EVENT_DEL_LINK", R"("{}")")}},
      {"data before any event line", {"data: {}\n"}, {}},
      {"event line without a blank", {"event:EVENT\n", "data: {}\n"}, {}},
      {"empty event id", {"event: \n", "data: {}\n"}, {}},
      {"unknown event id", {"event: EVENT_EDIT_LINK\n", "data: {}\n"}, {}},
      {"ids are case-sensitive", {"event: event_add_node\n", "data: {}\n"}, {}},
      {"event line in capitals", {"EVENT: EVENT\n", "data: {}\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(build(c.lines), ElementsAreArray(c.pushed));
  }
}

// The payload is carried as text and not as an object: {"k":"v"} arrives as "{\"k\":\"v\"}",
// without the line's prefix and newline. The type depends on the id alone.
TEST_F(LinesTest, EveryNotificationIdHasItsType) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"EVENT", "EVENT"},
      {"EVENT_ADD_LINK", "TOPOLOGY_CHANGE"},
      {"EVENT_ADD_NODE", "TOPOLOGY_CHANGE"},
      {"EVENT_ADD_SITE", "TOPOLOGY_CHANGE"},
      {"EVENT_DEL_LINK", "TOPOLOGY_CHANGE"},
      {"EVENT_DEL_NODE", "TOPOLOGY_CHANGE"},
      {"EVENT_DEL_SITE", "TOPOLOGY_CHANGE"},
      {"EVENT_EDIT_NODE", "TOPOLOGY_CHANGE"},
      {"EVENT_EDIT_SITE", "TOPOLOGY_CHANGE"},
      {"EVENT_PING_LIVE_SYNC", "PING_STATUS"},
      {"EVENT_IPERF_LIVE_SYNC", "IPERF_STATUS"},
  };
  for (const auto& [id, type] : ids) {
    SCOPED_TRACE(id);
    EXPECT_THAT(build({"event: " + id + "\n", "data: {\"k\":\"v\"}\n"}),
                ElementsAre(notification(type, id, R"("{\"k\":\"v\"}")")));
  }
}

TEST_F(LinesTest, DataWithoutAPendingIdIsDroppedWithALogLine) {
  EXPECT_THAT(build({"data: {\"early\":1}\n"}), IsEmpty());
  // The data is part of the entry. A count of exactly 1 also shows that the blank line sent by
  // settle() does not add an entry of this kind.
  EXPECT_EQ(logged("error", "Event data received but no eID to associate to, Discarding data: {\"early\":1}"), 1u);
}

TEST_F(LinesTest, BuilderFailsOnUnknownIdsAndLeavesNotificationsToItself) {
  event pending;
  pending.EID = "EVENT_EDIT_LINK";
  // Calls the builder directly, without the line queue. An unsupported id comes back as an error
  // in the result, and the check below makes sure nothing was queued alongside it.
  auto built = http::testing::RunFor(io, E2ETestAccess::eventStructBuilder(*e2e, pending, "{}", *events));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "event EVENT_EDIT_LINK not supported");
  drain();
  EXPECT_THAT(received, IsEmpty());

  // A notification goes on the queue at once; the caller has nothing to push.
  pending = event{};
  pending.EID = "EVENT_ADD_SITE";
  built = http::testing::RunFor(io, E2ETestAccess::eventStructBuilder(*e2e, pending, "{}", *events));
  EXPECT_TRUE(built);
  // MsgType keeps its initial 0 here, where node and link messages carry 699.
  EXPECT_EQ(pending.MsgType, 0);
  drain();
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(LinesTest, PendingIdIsForgottenAfterItsLifetimeWithoutLines) {
  // Set before the builder starts, so that it works with the short lifetime from its first line
  // on.
  E2ETestAccess::setEventTiming(*e2e, eventTiming{600ms});
  since = nowSeconds();
  startBuilder();
  // Each line restarts the lifetime: lines closer than it keep the id,
  // however long the event lasts in all.
  send("event: EVENT\n");
  // Two gaps of 350ms add up to 700ms, more than the lifetime of 600ms, though each gap is
  // shorter. The loop stands still during a sleep, so the builder can first act on the elapsed
  // time when send() drives it again.
  std::this_thread::sleep_for(350ms);
  send("data: 1\n");
  std::this_thread::sleep_for(350ms);
  send("data: 2\n");
  settle();
  drain();
  EXPECT_EQ(received.size(), 2u);

  // One gap of 900ms is longer than the lifetime, so the id is gone: data 3 is logged and dropped,
  // and the count stays at 2.
  std::this_thread::sleep_for(900ms);
  send("data: 3\n");
  settle();
  drain();
  EXPECT_EQ(received.size(), 2u);
  EXPECT_EQ(logged("error", "Event data received but no eID to associate to, Discarding data: 3"), 1u);

  // A new event line after the silence is taken as usual.
  send("event: EVENT\n");
  send("data: 4\n");
  settle();
  drain();
  EXPECT_THAT(receivedTimed(),
              ElementsAre(notification("EVENT", "EVENT", R"("1")"), notification("EVENT", "EVENT", R"("2")"),
                          notification("EVENT", "EVENT", R"("4")")));
}

// Link events, with the A-side node looked up on a scripted API service.
class LinkLinesTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    // Each name stands for one outcome of the lookup: a MAC, no MAC, a MAC that is a number, and a
    // 404 for other names. `name` is a string of its own, because the parsed document is a
    // temporary.
    api.Respond([](const http::testing::ReceivedRequest& request) {
      if (request.target != "/api/v2/getNode") return http::testing::RawAnswer(404, R"({"error":"Not Found"})");
      const auto name = json::parse(request.body).at("name").as_string();
      if (name == "node-a") return http::testing::RawAnswer(200, R"({"name":"node-a","mac_addr":"0a:bb:cc:00:00:01"})");
      if (name == "no-mac") return http::testing::RawAnswer(200, R"({"name":"no-mac"})");
      if (name == "bad-mac") return http::testing::RawAnswer(200, R"({"name":"bad-mac","mac_addr":7})");
      return http::testing::RawAnswer(404, R"({"error":"no such node"})");
    });
    e2e = adapter("external", api.URL());
  }

  // `tail` goes right before the closing brace, so it has to begin with a comma or be empty. The
  // payload's own A-side MAC ends in 09 while the service answers with 01, so an expected 01 shows
  // that the address came from the lookup.
  static std::string flatLink(std::string_view aNode, std::string_view zMac,
                              std::string_view tail = R"(,"is_alive":true,"reason":4)") {
    return fmt::format(R"({{"name":"link-a-z","link_type":1,"linkup_attempts":3,"a_node_mac":"0a:bb:cc:00:00:09",)"
                       R"("z_node_mac":"{}","a_node_name":"{}","z_node_name":"node-z"{}}})",
                       zMac, aNode, tail);
  }
};

TEST_F(LinkLinesTest, LinkPayloadsBecomeLinkEvents) {
  const std::string linkStatus = "event: EVENT_LINK_STATUS\n";
  const std::string flat = flatLink("node-a", "00:cb:c7:00:00:01");
  // The peer's first two characters are replaced: by 30 if :cb:c7 follows, otherwise by 00. So
  // 00:cb:c7:00:00:01 gives 30:CB:C7:00:00:01, and 3a:11:22:33:44:55 gives 00:11:22:33:44:55. An
  // incomplete 00:cb:c gets 00, and a peer of one character becomes empty.
  linkExpectation up{"0A:BB:CC:00:00:01", true, "30:CB:C7:00:00:01", 1, "link-a-z", 3, 4};
  auto down = up;
  down.alive = false;
  auto reasonZero = up;
  reasonZero.reason = 0;
  auto peer = [&](std::string value) {
    auto expectation = up;
    expectation.peer = std::move(value);
    return linkEvent(expectation);
  };
  // What an unreadable link payload leaves: the message is still pushed, but without MAC, link
  // fields or description.
  const std::string bare =
      R"({"msgType":699,"deviceInfo":{"eType":"Zarvix60"},"eId":"WIRELESS_LINK_STATUS","eTime":T})";
  // A nested "link" counts only if its A-side name is not empty. Its reason is then read from the
  // outer object, and is 0 if missing there, whatever the inner one says. The case with an empty
  // inner name drops the first brace of `flat` to join its fields to the outer object.
  const std::vector<lineCase> cases = {
      {"flat", {linkStatus, "data: " + flat + "\n"}, {linkEvent(up)}},
      {"nested, reason from outside",
       {linkStatus, R"(data: {"link":)" + flatLink("node-a", "00:cb:c7:00:00:01", R"(,"is_alive":true)") +
                        R"(,"reason":4})"
                        "\n"},
       {linkEvent(up)}},
      {"nested, inner reason ignored",
       {linkStatus, R"(data: {"reason":4,"link":)" +
                        flatLink("node-a", "00:cb:c7:00:00:01", R"(,"is_alive":true,"reason":9)") + "}\n"},
       {linkEvent(up)}},
      {"nested without an outer reason",
       {linkStatus, R"(data: {"link":)" + flatLink("node-a", "00:cb:c7:00:00:01") + "}\n"},
       {linkEvent(reasonZero)}},
      {"nested with an empty A-side name is read flat",
       {linkStatus, R"(data: {"link":{"name":"inner","a_node_name":""},)" + flat.substr(1) + "\n"},
       {linkEvent(up)}},
      {"link down",
       {linkStatus, "data: " + flatLink("node-a", "00:cb:c7:00:00:01", R"(,"is_alive":false,"reason":4)") + "\n"},
       {linkEvent(down)}},
      {"alive missing",
       {linkStatus, "data: " + flatLink("node-a", "00:cb:c7:00:00:01", R"(,"reason":4)") + "\n"},
       {linkEvent(down)}},
      {"peer 30:cb:c8",
       {linkStatus, "data: " + flatLink("node-a", "30:cb:c8:00:00:01") + "\n"},
       {peer("00:CB:C8:00:00:01")}},
      {"peer 3a:cb:c7",
       {linkStatus, "data: " + flatLink("node-a", "3a:cb:c7:01:02:03") + "\n"},
       {peer("30:CB:C7:01:02:03")}},
      {"peer 3a:11:22",
       {linkStatus, "data: " + flatLink("node-a", "3a:11:22:33:44:55") + "\n"},
       {peer("00:11:22:33:44:55")}},
      {"peer prefix only", {linkStatus, "data: " + flatLink("node-a", "xx:cb:c7") + "\n"}, {peer("30:CB:C7")}},
      {"peer too short for the prefix",
       {linkStatus, "data: " + flatLink("node-a", "00:cb:c") + "\n"},
       {peer("00:CB:C")}},
      {"peer shorter than two characters", {linkStatus, "data: " + flatLink("node-a", "a") + "\n"}, {peer("")}},
      {"payload not JSON", {linkStatus, "data: {\"link\":\n"}, {bare}},
      {"payload of wrong types",
       {linkStatus, R"(data: {"name":"l","link_type":"1","a_node_name":"node-a"})"
                    "\n"},
       {bare}},
      // The first data line rewrites the id to one the builder does not know.
      {"second data line", {linkStatus, "data: " + flat + "\n", "data: " + flat + "\n"}, {linkEvent(up)}},
      {"A-side node unknown", {linkStatus, "data: " + flatLink("node-q", "00:cb:c7:00:00:01") + "\n"}, {}},
      {"A-side node without a MAC", {linkStatus, "data: " + flatLink("no-mac", "00:cb:c7:00:00:01") + "\n"}, {}},
      {"A-side MAC not a text", {linkStatus, "data: " + flatLink("bad-mac", "00:cb:c7:00:00:01") + "\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(build(c.lines), ElementsAreArray(c.pushed));
  }
  // The cases share one adapter and one log file, so these counts are totals over the table; a new
  // case that fails in one of these ways changes them.
  EXPECT_EQ(logged("error", "Cannot get device details "), 1u);
  EXPECT_EQ(logged("error", "MAC information is not available"), 0u);
  EXPECT_EQ(logged("error", "Not able to parse the data "), 2u);
}

// The four streams read from the controller simulator through the listener.
class StreamsTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    startSim();
  }

  // The message announcing a link of `mesh` in its current state.
  static std::string meshLinkEvent(const sim::Mesh& mesh, const sim::Link& link, int reason) {
    // The index comes from looking up the link's A-side name, so `link` has to belong to `mesh`.
    // The message carries that node's MAC, whichever side's change caused it.
    const auto& aNode = mesh.Nodes()[static_cast<std::size_t>(mesh.FindNode(link.aNodeName))];
    // The simulator's MACs are locally administered and never in the range
    // whose peer prefix is 30.
    EXPECT_FALSE(upper(link.zNodeMac).substr(2).starts_with(":CB:C7"));
    // Replaces the first two characters of the Z-side MAC by 00, so 02:aa:00:00:00:01 would become
    // 00:AA:00:00:00:01.
    return linkEvent({upper(aNode.mac), link.isAlive, "00" + upper(link.zNodeMac.substr(2)), link.linkType, link.name,
                      link.linkupAttempts, reason});
  }
};

TEST_F(StreamsTest, EventsOnEveryStreamArrive) {
  startListener();
  ASSERT_TRUE(runUntil([&] { return streamsOpen(); }, 10s));
  sim->PushEvent(sim::Stream::topology, "EVENT_ADD_NODE", R"({"name":"node-new"})");
  sim->PushEvent(sim::Stream::pingStatus, "EVENT_PING_LIVE_SYNC", R"({"seq":1})");
  sim->PushEvent(sim::Stream::iperfStatus, "EVENT_IPERF_LIVE_SYNC", R"({"seq":2})");
  // Any stream may carry any id.
  sim->PushEvent(sim::Stream::pingStatus, "EVENT_NODE_STATUS", R"({"mac_addr":"02:aa:00:00:00:01","status":3})");
  // No explicit push here: the edit itself makes the simulator announce the site, which is the
  // fifth message waited for below.
  sim->EditSite(sim->Topology().Sites()[0].name, {1.5, 2.5, 30, 1});
  ASSERT_TRUE(receive(5));
  // receive() returns as soon as five are there; the extra time lets a surplus message arrive and
  // fail the comparison.
  runFor(200ms);
  drain();
  // The site as the controller wrote it, carried as a JSON string.
  const auto site = ToJson(json::value(sim::SiteJson(sim->Topology().Sites()[0])));
  ASSERT_TRUE(site);
  // The second conversion quotes and escapes the JSON text made by the first, as the notification
  // carries it.
  const auto quotedSite = ToJson(json::value(*site));
  ASSERT_TRUE(quotedSite);
  // Each stream is read separately, so the order between messages of different streams is not
  // fixed.
  EXPECT_THAT(receivedTimed(),
              UnorderedElementsAre(notification("TOPOLOGY_CHANGE", "EVENT_ADD_NODE", R"("{\"name\":\"node-new\"}")"),
                                   notification("PING_STATUS", "EVENT_PING_LIVE_SYNC", R"("{\"seq\":1}")"),
                                   notification("IPERF_STATUS", "EVENT_IPERF_LIVE_SYNC", R"("{\"seq\":2}")"),
                                   nodeEvent("02:AA:00:00:00:01", "STATUS_UP", "Device is online (initiator)"),
                                   notification("TOPOLOGY_CHANGE", "EVENT_EDIT_SITE", *quotedSite)));
}

TEST_F(StreamsTest, NodeChangesArriveWithTheirLinksNamedByTheASide) {
  // A copy, so it keeps the old state to compare with once the simulator has changed the node.
  const auto before = sim->Topology();
  // An online node with live wireless links on both its A and Z sides, if
  // the mesh has one, else one with any live wireless link.
  std::optional<std::size_t> chosen;
  // Pop nodes are passed over, and only live wireless links count. The conditional below names one
  // of the two flags, so each link sets the flag for the side on which the node stands.
  for (std::size_t i = 0; i < before.Nodes().size() && !chosen; ++i) {
    const auto& node = before.Nodes()[i];
    if (!node.Online() || node.popNode) continue;
    bool aSide = false, zSide = false;
    for (std::size_t l : before.LinksOf(i)) {
      const auto& link = before.Links()[l];
      if (!link.isAlive || link.linkType != sim::kLinkWireless) continue;
      (link.aNodeName == node.name ? aSide : zSide) = true;
    }
    if (aSide && zSide) chosen = i;
  }
  // The fallback does nothing if the first search succeeded, because `!chosen` is part of the loop
  // condition.
  for (std::size_t i = 0; i < before.Nodes().size() && !chosen; ++i) {
    const auto& node = before.Nodes()[i];
    const auto& links = before.LinksOf(i);
    if (node.Online() && !node.popNode && std::any_of(links.begin(), links.end(), [&](std::size_t l) {
          return before.Links()[l].isAlive && before.Links()[l].linkType == sim::kLinkWireless;
        }))
      chosen = i;
  }
  ASSERT_TRUE(chosen);
  const auto node = before.Nodes()[*chosen];

  startListener();
  ASSERT_TRUE(runUntil([&] { return streamsOpen(); }, 10s));
  ASSERT_TRUE(sim->SetNodeStatus(node.mac, sim::kOffline));
  // Taken after the change, since the expected link messages carry the state the links have by
  // then.
  const auto down = sim->Topology();
  std::vector<std::string> expected{nodeEvent(upper(node.mac), "STATUS_DOWN")};
  // Only links that went from alive to dead are expected, with reason 2; a link that was already
  // down stays silent. They follow the node's own message in the order of LinksOf, and the
  // comparison below is ordered.
  for (std::size_t l : before.LinksOf(*chosen))
    if (before.Links()[l].isAlive && !down.Links()[l].isAlive)
      expected.push_back(meshLinkEvent(down, down.Links()[l], 2));
  ASSERT_TRUE(receive(expected.size()));
  runFor(200ms);
  drain();
  EXPECT_THAT(receivedTimed(), ElementsAreArray(expected));

  received.clear();
  // Brings the node back as initiator, whichever online status it had before, which is why the
  // expected message has the description.
  ASSERT_TRUE(sim->SetNodeStatus(node.mac, sim::kOnlineInitiator));
  const auto up = sim->Topology();
  expected = {nodeEvent(upper(node.mac), "STATUS_UP", "Device is online (initiator)")};
  // The reverse comparison: links dead in `down` and alive in `up` are announced, now with reason
  // 0.
  for (std::size_t l : before.LinksOf(*chosen))
    if (!down.Links()[l].isAlive && up.Links()[l].isAlive) expected.push_back(meshLinkEvent(up, up.Links()[l], 0));
  ASSERT_TRUE(receive(expected.size()));
  runFor(200ms);
  drain();
  EXPECT_THAT(receivedTimed(), ElementsAreArray(expected));
}

TEST_F(StreamsTest, AnErrorStatusIsReadAsAStreamAndRetriedEverySecond) {
  const std::string path(sim::StreamPath(sim::Stream::statusChanges));
  sim->ScriptPath(path, sim::Fault::status(404, "event: EVENT\ndata: {\"code\":404}\n"));
  startListener();
  std::vector<std::chrono::steady_clock::time_point> attempts;
  ASSERT_TRUE(runUntil(
      [&] {
        // Notes when the loop first sees a higher count, so the times are those of the observation
        // and not of the request itself. Four attempts give three gaps.
        if (sim->RequestCount(path) > attempts.size()) attempts.push_back(std::chrono::steady_clock::now());
        return attempts.size() >= 4;
      },
      10s));
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    const auto gap = attempts[i] - attempts[i - 1];
    // The bounds lie well around one second, leaving room for polling and a slow machine, yet they
    // still tell a pause from an immediate retry.
    EXPECT_GE(gap, 800ms) << "attempt " << i;
    EXPECT_LE(gap, 2500ms) << "attempt " << i;
  }
  // Each answer's lines were handled as stream lines.
  ASSERT_TRUE(receive(3));
  // Further retries may have added messages, so the number is left open and each one must match.
  // The receive(3) before it rules out an empty list, which Each would accept.
  EXPECT_THAT(receivedTimed(), Each(notification("EVENT", "EVENT", R"("{\"code\":404}")")));
  EXPECT_GE(logged("error", "Error while listening for status events: "), 3u);

  // Once the path answers again the stream is read from then on.
  sim->ClearFault(path);
  ASSERT_TRUE(runUntil([&] { return streamsOpen(); }, 5s));
  // Messages from the earlier error answers may still be queued; they have to go first, or
  // receive(1) would be satisfied by one of them.
  drain();
  received.clear();
  sim->PushEvent(sim::Stream::statusChanges, "EVENT_DEL_SITE", "{}");
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(received.front(), notification("TOPOLOGY_CHANGE", "EVENT_DEL_SITE", R"("{}")"));
}

TEST_F(StreamsTest, EachStreamLogsItsOwnTexts) {
  // Closed without an answer: a request failure; 404: the answer's end.
  sim->ScriptPath("/api/stream/statusChanges", sim::Fault::status(404));
  sim->ScriptPath("/api/stream/topology", sim::Fault::close());
  sim->ScriptPath("/local/stream/pingStatus", sim::Fault::status(404));
  sim->ScriptPath("/local/stream/iperfStatus", sim::Fault::status(404));
  startListener();
  ASSERT_TRUE(runUntil(
      [&] {
        // A third request on a path means two earlier ones have failed, which is why at least two
        // error entries per stream are expected below.
        return std::all_of(sim::kStreams.begin(), sim::kStreams.end(),
                           [&](sim::Stream stream) { return sim->RequestCount(sim::StreamPath(stream)) >= 3; });
      },
      10s));
  // Ends the retries, so the log no longer grows while its entries are counted.
  stopListener();
  const std::string base = sim->URL();
  for (const auto& [start, reader] : std::vector<std::pair<std::string, std::string>>{
           {"Listening on status events stream: " + base + "/api/stream/statusChanges", "listenStatusChangeEvents"},
           {"Listening on topology events stream: " + base + "/api/stream/topology", "listenTopologyChangeEvents"},
           {"Listening on ping status stream: " + base + "/local/stream/pingStatus", "listenPingStatusEvents"},
           {"Listening on iperf status stream: " + base + "/local/stream/iperfStatus", "listenIperfStatusEvents"},
       }) {
    // Exactly one despite three or more requests: these entries belong to the start of a reader,
    // not to each attempt.
    EXPECT_EQ(logged("debug", start), 1u) << start;
    EXPECT_EQ(logged("debug", "Invoked " + reader), 1u) << reader;
  }
  EXPECT_GE(logged("error", "Error while listening for status events: "), 2u);
  EXPECT_GE(logged("error", "Error while listen for topology events: "), 2u);
  EXPECT_GE(logged("error", "Error while listening for ping status: "), 2u);
  EXPECT_GE(logged("error", "Error while listening for iperf status: "), 2u);
  // The topology text says "listen" where the others say "listening"; the zero keeps the two
  // wordings from being mixed up.
  EXPECT_EQ(logged("error", "Error while listening for topology events: "), 0u);
  EXPECT_EQ(logged("error", "Panic in "), 0u);
}

TEST_F(StreamsTest, CancellingEndsEveryTaskEvenWithFullQueues) {
  // Room for one message and nobody taking it: the builders and then the
  // readers end up waiting on full queues.
  events = std::make_shared<agent::EventQueue>(io.get_executor(), 1);
  startListener();
  ASSERT_TRUE(runUntil([&] { return streamsOpen(); }, 10s));
  // Far more messages than the single place in the event queue, so the pressure reaches back from
  // the builder to the reader.
  for (int i = 0; i < 120; ++i) sim->PushEvent(sim::Stream::topology, "EVENT_ADD_SITE", fmt::format("{{\"n\":{}}}", i));
  sim->PushEvent(sim::Stream::pingStatus, "EVENT_PING_LIVE_SYNC", "{}");
  runFor(500ms);

  cancel(listenerCtx);
  ASSERT_TRUE(runUntil([&] { return listenerEnded; }, 5s)) << "the listener did not end";
  // Cancelled by hand in this test, so the scope is cleared to keep TearDown from stopping the
  // listener again.
  listenerCtx.reset();
  // The simulator notices closed connections on its own thread, so this is waited for and not
  // checked at once.
  EXPECT_TRUE(runUntil([&] { return streamsOpen(0); }, 5s)) << "a stream connection stayed open";

  const auto entries = logs();
  // Position of an entry in the log, or the number of entries if it is missing. A missing entry
  // thus compares as later than `exited` and fails the checks below, provided `exited` itself was
  // found, which is asserted first.
  const auto at = [&](const std::string& msg) {
    return std::find(entries.begin(), entries.end(), LogEntry{"debug", msg}) - entries.begin();
  };
  const auto exited = at("Exited EventStreamListener");
  ASSERT_LT(exited, static_cast<std::ptrdiff_t>(entries.size()));
  EXPECT_LT(at("Exiting EventStreamListener"), exited);
  for (const std::string reader :
       {"listenStatusChangeEvents", "listenTopologyChangeEvents", "listenPingStatusEvents", "listenIperfStatusEvents"})
    EXPECT_LT(at("Exited " + reader), exited) << reader;
  // Counts only up to the listener's own exit, so a builder that outlived it would be missing from
  // the four, one for each stream.
  const auto builders =
      std::count(entries.begin(), entries.begin() + exited, LogEntry{"debug", "Exited constructAndPushEvent"});
  EXPECT_EQ(builders, 4);
  EXPECT_EQ(logged("error", "Panic in "), 0u);
}

TEST_F(StreamsTest, OnlyTheFirstCallListens) {
  startListener();
  ASSERT_TRUE(runUntil([&] { return streamsOpen(); }, 10s));
  auto other = std::make_shared<agent::EventQueue>(io.get_executor(), 50);
  auto otherCtx = ctx->WithCancel();
  // Nobody cancels `otherCtx`, so ending within the bound shows that the second call returns by
  // itself.
  EXPECT_TRUE(http::testing::RunFor(io, finished(e2e->EventStreamListener(otherCtx, other)), 2s));
  EXPECT_EQ(logged("warning", "There is already an EventStreamListener running"), 1u);
  // Gives connections that should not exist time to open before they are counted.
  runFor(300ms);
  EXPECT_TRUE(streamsOpen(1)) << "the second call opened streams of its own";

  sim->PushEvent(sim::Stream::topology, "EVENT_ADD_LINK", "{}");
  ASSERT_TRUE(receive(1));
  // The message went to the first caller's queue; the refused call's queue has nothing waiting.
  EXPECT_FALSE(other->ready());

  // Also once the first has ended: the adapter never listens again.
  stopListener();
  EXPECT_TRUE(http::testing::RunFor(io, finished(e2e->EventStreamListener(otherCtx, other)), 2s));
  // The count runs over the whole test, so 2 means one new warning for this call.
  EXPECT_EQ(logged("warning", "There is already an EventStreamListener running"), 2u);
  runFor(300ms);
  EXPECT_TRUE(streamsOpen(0));
}

}  // namespace
}  // namespace dravik::e2e::testing

/*
 * Drives the agent's stats reporting through a connected fake session: JSON requests go in as
 * text, and the replies that come out are checked for type, shape and time window. On-demand
 * requests (104) are answered by 404 with data or 704 without, and periodic ones (103) by 403. The
 * controller fake holds the state the tests share with the agent: the online devices, which of
 * them have stats, the errors to return, and a record of the Stats calls made. A test sets that
 * state before it sends a request, and tests that loop over cases set it again where a case
 * changes it.
 */
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "agent/constants.hpp"
#include "tests/agent/protocol_fixture.hpp"

namespace dravik::agent {
namespace {

namespace json = boost::json;
using testing::Access;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ProtocolTest;

using namespace std::chrono_literals;

class StatsTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    start(kConnected);
  }

  // Sends one on-demand request and returns the texts of its one cycle's replies.
  std::vector<std::string> onDemandTexts(const std::string& request) {
    // Read before the request goes out, because the counter keeps growing over a test; only a call
    // made for this request may end the wait. A count of replies would not do, since some requests
    // are rightly left unanswered.
    const int calls = controller->onlineCalls;
    receive(request);
    // The fakes answer at once: the cycle ends in the loop's next idle
    // moment after it has asked for the online devices.
    EXPECT_TRUE(runUntil([&] { return controller->onlineCalls > calls; }, 3s)) << request;
    // Callers that loop expect the texts of the current request only, so this relies on sent() not
    // handing over earlier ones again.
    return sent();
  }

  std::vector<json::object> onDemand(const std::string& request) {
    std::vector<json::object> replies;
    // Text that is not JSON, or not an object, throws here and fails the test.
    for (const auto& text : onDemandTexts(request)) replies.push_back(json::parse(text).as_object());
    return replies;
  }

  // The MACs of a reply's device tables.
  static std::vector<std::string> tableMacs(const json::object& reply) {
    // For replies that carry stats: at() throws on a 704, which has no such member.
    std::vector<std::string> macs;
    for (const auto& table : reply.at("stats").at("devices_tables").as_array())
      macs.emplace_back(table.at("mac").as_string());
    return macs;
  }
};

TEST_F(StatsTest, OnDemandAnswersByWhatTheDevicesHave) {
  controller->online = std::vector<std::string>{"aa", "bb", "cc"};
  controller->macsWithStats = {"aa"};
  struct Case {
    std::string macs;
    std::vector<int> types;  // of the replies, in order
    const char* situation;
  };
  // A 704 goes out only when exactly one online device is concerned and it has no data; with none
  // online, or two without data, the agent stays silent. The row with the repeated MAC has to stay
  // last, as the checks after the loop read the latest Stats call.
  const std::vector<Case> cases = {
      {R"(["aa"])", {404}, "one online device with data"},
      {R"(["bb"])", {704}, "one online device without data"},
      {R"(["zz"])", {}, "one device that is not online"},
      {R"(["bb","cc"])", {}, "two devices without data"},
      {R"(["zz","aa","aa"])", {404}, "the online ones of the request, each as often as asked"},
  };
  for (const auto& c : cases) {
    const auto before = std::chrono::system_clock::now();
    // Doubled braces are literal ones to fmt, and c.macs is pasted in as raw JSON, so the first
    // case ends in "macs":["aa"]}.
    const auto replies = onDemand(fmt::format(R"({{"msgType":104,"stats":[{{"fields":["f"]}}],"macs":{}}})", c.macs));
    std::vector<int> types;
    for (const auto& reply : replies) types.push_back(static_cast<int>(reply.at("msgType").as_int64()));
    EXPECT_EQ(types, c.types) << c.situation;
    for (const auto& reply : replies) {
      EXPECT_FALSE(reply.contains("eTime")) << c.situation;
      EXPECT_GE(reply.at("ts").as_int64(), std::chrono::system_clock::to_time_t(before)) << c.situation;
      if (reply.at("msgType") == 704) {
        EXPECT_FALSE(reply.contains("stats")) << c.situation;
      }
    }
  }
  // The last case: the devices asked for, in the request's order, with a
  // window that does not apply.
  ASSERT_FALSE(controller->statsCalls.empty());
  const auto& last = controller->statsCalls.back();
  EXPECT_THAT(last.macs, ElementsAre("aa", "aa"));
  EXPECT_EQ(last.start, 0);
  EXPECT_EQ(last.end, 0);
  EXPECT_THAT(last.request.Fields, ElementsAre("f"));
}

TEST_F(StatsTest, ReplyCarriesTheStatsObject) {
  controller->online = std::vector<std::string>{"aa"};
  controller->macsWithStats = {"aa"};
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Without a "macs" member the request covers the online devices, here just "aa".
  const auto replies = onDemand(R"({"msgType":104,"stats":[]})");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("msgType"), 404);
  const auto& stats = replies[0].at("stats").as_object();
  // The exact size makes an additional member in the stats object fail the test.
  EXPECT_THAT(stats.size(), 3u);
  EXPECT_GE(stats.at("ts").as_int64(), before);
  EXPECT_EQ(stats.at("eType"), "Dravik");
  EXPECT_EQ(json::serialize(stats.at("devices_tables")), R"([{"mac":"aa"}])");
}

// In the first case "bb" is online but has no record: it is left out of the table and brings no
// 704 of its own.
TEST_F(StatsTest, ReplyTextIsTheEnvelopeAroundTheRecordsAsTheyCame) {
  const struct {
    std::set<std::string> withStats;
    std::string tables;
  } cases[] = {
      {{"aa"}, R"({"mac":"aa"})"},
      {{"aa", "bb"}, R"({"mac":"aa"},{"mac":"bb"})"},
  };
  for (const auto& c : cases) {
    controller->online = std::vector<std::string>{"aa", "bb"};
    controller->macsWithStats = c.withStats;
    const auto texts = onDemandTexts(R"({"msgType":104,"stats":[]})");
    ASSERT_EQ(texts.size(), 1u) << c.tables;
    // The times are the clock's; all else is pinned.
    const auto reply = json::parse(texts[0]);
    // Compared as text, not as parsed JSON, so the order of the members and the absence of spaces
    // count too. The two times are taken from the reply itself and put back in their places.
    EXPECT_EQ(texts[0], fmt::format(R"({{"msgType":404,"stats":{{"ts":{},"eType":"Dravik","devices_tables":[{}]}},)"
                                    R"("ts":{}}})",
                                    reply.at("stats").at("ts").as_int64(), c.tables, reply.at("ts").as_int64()));
  }
}

TEST_F(StatsTest, LargeNetworksAreAnsweredInBatchesOfAHundred) {
  std::vector<std::string> online;
  // Twelve hex digits with leading zeros, such as 0000000000f9 for 249, keep the MACs distinct and
  // their text order the same as their numeric order.
  for (int i = 0; i < 250; ++i) online.push_back(fmt::format("{:012x}", i));
  controller->online = online;
  controller->macsWithStats = {online.begin(), online.end()};
  const auto replies = onDemand(R"({"msgType":104,"stats":[{}]})");
  ASSERT_EQ(replies.size(), 3u);
  std::vector<std::string> reported;
  std::vector<std::size_t> sizes;
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.at("msgType"), 404);
    const auto macs = tableMacs(reply);
    sizes.push_back(macs.size());
    reported.insert(reported.end(), macs.begin(), macs.end());
  }
  // 250 devices make two full batches and a rest of 50.
  EXPECT_THAT(sizes, ElementsAre(100u, 100u, 50u));
  EXPECT_EQ(reported, online) << "in the controller's order";
}

TEST_F(StatsTest, FailuresAreAnsweredWithoutStats) {
  struct Case {
    std::string request;
    std::optional<Error> onlineError;
    std::optional<Error> statsError;
    int type;
    const char* log;
  };
  // Covers "stats" that is not an array, "stats" missing, Stats failing and the online list
  // failing. Even the malformed requests must get as far as asking for the online devices, because
  // onDemand waits for that call. An empty log text means the log is not checked.
  const std::vector<Case> cases = {
      {R"({"msgType":104,"stats":{"fields":[]}})", {}, {}, 704, "error: Bad Message for stats"},
      {R"({"msgType":104})", {}, {}, 704, "error: Bad Message for stats"},
      {R"({"msgType":104,"stats":[]})",
       {},
       Error("stats service down"),
       704,
       "error: Error while fetching stats stats service down"},
      {R"({"msgType":104,"stats":[]})", Error("no topology"), {}, 704, ""},
  };
  for (const auto& c : cases) {
    // Puts a list back first, as online holds either a list or an error and a case may have left
    // an error there. statsError is likewise assigned when empty, or the third case's failure
    // would carry over into the fourth.
    controller->online = std::vector<std::string>{"aa", "bb"};
    if (c.onlineError) controller->online = *c.onlineError;
    controller->statsError = c.statsError;
    controller->macsWithStats = {"aa"};
    const auto statsCalls = controller->statsCalls.size();
    const auto replies = onDemand(c.request);
    // Two devices are online, yet a failure gives one reply for the request, not one for each
    // device.
    ASSERT_EQ(replies.size(), 1u) << c.request;
    EXPECT_EQ(replies[0].at("msgType"), c.type) << c.request;
    EXPECT_FALSE(replies[0].contains("stats")) << c.request;
    EXPECT_TRUE(replies[0].contains("ts")) << c.request;
    if (*c.log) {
      EXPECT_TRUE(loggedContaining(c.log)) << c.request;
    }
    if (!c.statsError) {
      EXPECT_EQ(controller->statsCalls.size(), statsCalls) << "Stats is not asked: " << c.request;
    }
  }
}

TEST_F(StatsTest, PeriodicReportsBackToBackWindowsUntilTheSessionEnds) {
  controller->online = std::vector<std::string>{"aa"};
  controller->macsWithStats = {"aa"};
  const auto requested = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  receive(R"({"msgType":103,"stats":[{"interval":1}]})");
  const auto replies = sentWithin(2, 5s);
  ASSERT_EQ(replies.size(), 2u);
  ASSERT_EQ(controller->statsCalls.size(), 2u);

  const auto first = controller->statsCalls[0];
  const auto second = controller->statsCalls[1];
  EXPECT_GE(first.start, requested);
  // The clock may pass into the next second between the test's reading and the agent's, hence the
  // one second of slack.
  EXPECT_LE(first.start, requested + 1);
  EXPECT_EQ(first.end, first.start + 1);
  // No gap and no overlap: if the first window is 1000 to 1001, the second is 1001 to 1002.
  // Windows are in seconds but eTime is in milliseconds, so the replies carry 1001000 and 1002000.
  EXPECT_EQ(second.start, first.end);
  EXPECT_EQ(second.end, second.start + 1);
  EXPECT_EQ(json::parse(replies[0]).at("msgType"), 403);
  EXPECT_EQ(json::parse(replies[0]).at("eTime"), first.end * 1000);
  EXPECT_EQ(json::parse(replies[1]).at("eTime"), second.end * 1000);

  // Ending the session ends the loop without a further reply; TearDown
  // checks that its count in the wait group was released.
  disconnect();
  // Both lines must be there once disconnect() has returned.
  EXPECT_TRUE(logged("debug: Exiting handleStats loop"));
  EXPECT_TRUE(logged("debug: Exited handleStats loop"));
}

TEST_F(StatsTest, PeriodicLoopHeldUpForAnHourSkipsTheMissedWindows) {
  controller->online = std::vector<std::string>{"aa"};
  controller->macsWithStats = {"aa"};
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Set before the request, so the loop starts from a last window that ended 10000 seconds ago.
  // Carrying on from there would report now - 10000 to now - 9700; the test wants the latest 300
  // seconds instead.
  Access::periodicStats(*agent).lastTs = now - 10000;
  receive(R"({"msgType":103,"stats":[{"interval":300}]})");
  // With an interval of 300 seconds, a reply within 3 shows that the late window is reported at
  // once rather than after another interval.
  const auto replies = sentWithin(1, 3s);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(controller->statsCalls.size(), 1u);
  const auto& call = controller->statsCalls[0];
  EXPECT_GE(call.end, now);
  EXPECT_LE(call.end, now + 1);
  EXPECT_EQ(call.start, call.end - 300);
  EXPECT_EQ(json::parse(replies[0]).at("eTime"), call.end * 1000);
  // The next window must start where this one ended, so the skipped time is not reported later.
  EXPECT_EQ(Access::periodicStats(*agent).lastTs, call.end);
}

}  // namespace
}  // namespace dravik::agent

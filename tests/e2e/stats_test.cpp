// Stats collection against the controller simulator over loopback HTTP.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "e2e/stats.hpp"
#include "tests/e2e/controller_sim_fixture.hpp"

namespace dravik::e2e::testing {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A table is asked for by giving its optional a value, even an empty one. The single field is
// there for its "status_dump." prefix, which switches the status dump on, so this request causes
// six controller calls.
qztypes::ReqMsgStructOnDemandStats allTables() {
  qztypes::ReqMsgStructOnDemandStats request;
  request.Fields = {"status_dump.version"};
  request.Tables.LinksStats.emplace();
  request.Tables.RadioStats.emplace();
  request.Tables.EthernetStats.emplace();
  request.Tables.MeanLinkStats.emplace();
  return request;
}

// The fixture picks mesh nodes that have data in every table. Tests pass their MACs to stats(),
// which returns one JSON text per record, and then check both the records and the requests the
// simulator saw.
class StatsTest : public ControllerSimTest {
 protected:
  StatsTest() : ControllerSimTest(withNodes(12)) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ControllerSimTest::SetUp());
    e2e = adapter("external", sim.URL());
    const auto mesh = sim.Topology();
    for (std::size_t i = 0; i < mesh.Nodes().size(); ++i) {
      // Nodes that never came up have no stats; nodes with a wireless link have every table.
      const auto& links = mesh.LinksOf(i);
      // LinksOf gives indexes into the mesh's link list, not links, so each one is looked up
      // before its type is tested.
      const bool wireless = std::any_of(links.begin(), links.end(),
                                        [&](std::size_t l) { return mesh.Links()[l].linkType == sim::kLinkWireless; });
      // Both conditions are needed, since a node failing either could lack tables that the tests
      // require. The node is copied because the mesh is local to this function.
      if (mesh.Nodes()[i].status != 0 && wireless) reporting.push_back(mesh.Nodes()[i]);
    }
    // Tests index up to reporting[2], so a smaller mesh must stop here and not read past the end.
    ASSERT_GE(reporting.size(), 3u);
  }

  // The default times of 0 mean that no window is set.
  Expected<std::vector<std::string>> stats(qztypes::ReqMsgStructOnDemandStats request, std::vector<std::string> macs,
                                           std::int64_t startTs = 0, std::int64_t endTs = 0) {
    return http::testing::RunFor(io, e2e->Stats(std::move(request), std::move(macs), startTs, endTs));
  }

  // The type is tested first because get_string requires a string. The marker lets a wrong type
  // fail a comparison with a readable value.
  static std::string text(const json::value& value) {
    return value.is_string() ? std::string(value.get_string()) : "(not a text)";
  }

  // Parsing throws on a record that is not valid JSON, which fails the test.
  static std::vector<json::object> decode(const std::vector<std::string>& records) {
    std::vector<json::object> objects;
    for (const auto& record : records) objects.push_back(json::parse(record).as_object());
    return objects;
  }

  // The stats requests the simulator received, as "path body".
  std::vector<std::string> statsRequests() const {
    std::vector<std::string> seen;
    // A request without a body leaves a trailing blank, which is why the status dump is expected
    // as its path followed by a space.
    for (const auto& request : sim.Requests()) seen.push_back(request.path + " " + request.body);
    return seen;
  }

  std::unique_ptr<E2E> e2e;
  std::vector<sim::Node> reporting;
};

// Covers the full path: one batch request per table, then joining the answers by MAC into one flat
// record for each device.
TEST_F(StatsTest, AllTablesAndTheStatusDumpMakeOneRecordPerKnownDeviceInTheCallersOrder) {
  // The nodes are taken against the mesh order, 2 before 0, so records in mesh order would fail
  // the check.
  const auto& first = reporting[2];
  const auto& second = reporting[0];
  std::string upper = reporting[1].mac;
  // The parameter is unsigned because toupper is undefined for negative values other than EOF,
  // which a plain char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  sim.ClearRequests();

  // Four MACs are asked and two records are expected. The window 1000 to 1300 appears in the
  // mean-link request only.
  auto records = stats(allTables(), {first.mac, "02:00:00:00:00:99", upper, second.mac}, 1000, 1300);
  ASSERT_TRUE(records);

  // One request per table and one status dump, whatever the batch.
  const std::string macs =
      "\"macs\":[\"" + first.mac + "\",\"02:00:00:00:00:99\",\"" + upper + "\",\"" + second.mac + "\"],\"params\":[]";
  EXPECT_THAT(statsRequests(),
              ElementsAre("/local/getAggrSystemStats {" + macs + "}", "/local/getAggrLinkStats {" + macs + "}",
                          "/local/getAggrRadioStats {" + macs + "}", "/local/getAggrNetworkStats {" + macs + "}",
                          "/local/getAggrMeanLinks {\"endTs\":1300," + macs + ",\"startTs\":1000}",
                          "/api/v2/getCtrlStatusDump "));

  // An unknown MAC and one in another letter case yield nothing.
  ASSERT_THAT(*records, SizeIs(2));
  const auto objects = decode(*records);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& node = i == 0 ? first : second;
    const auto& record = objects[i];
    SCOPED_TRACE(node.mac);
    EXPECT_EQ(text(record.at("mac")), node.mac);
    EXPECT_EQ(record.at("eType"), "Zarvix60");
    EXPECT_TRUE(record.contains("uptime"));  // a system member
    // Status values are flattened into dotted keys instead of a nested object. All four are
    // present although the request named only the version.
    EXPECT_EQ(text(record.at("status_dump.version")), node.version);
    EXPECT_EQ(text(record.at("status_dump.vantrelVersion")), node.vantrelVersion);
    EXPECT_EQ(text(record.at("status_dump.firmwareVersion")), node.firmwareVersion);
    EXPECT_EQ(text(record.at("status_dump.ipv6Address")), node.ipv6Address);
    // These three tables hold an array of the device's elements, each with its own MAC, so an
    // element filed under the wrong device would be noticed. The mean-link table is a single
    // object instead.
    for (const auto* table : {"link_stats", "radio_stats", "ethernet_stats"}) {
      ASSERT_TRUE(record.contains(table)) << table;
      ASSERT_FALSE(record.at(table).as_array().empty()) << table;
      for (const auto& element : record.at(table).as_array()) EXPECT_EQ(text(element.at("mac")), node.mac) << table;
    }
    EXPECT_TRUE(record.at("link_mean_stats").as_object().contains("snr"));
  }
  // Written with sorted keys (the parser keeps the written order).
  std::vector<std::string> keys;
  for (const auto& member : objects[0]) keys.emplace_back(member.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // The MACs are logged as the caller gave them, in order and separated by blanks, including those
  // that later yield no record.
  EXPECT_TRUE(logged(
      {"debug", "Getting stats for MAC: [" + first.mac + " 02:00:00:00:00:99 " + upper + " " + second.mac + "]"}));
  for (const auto* text : {"Getting Aggregated Link Stats", "Getting Aggregated Radio Stats",
                           "Getting Aggregated Ethernet Stats", "Getting Aggregated Mean Link Stats Radio Stats"})
    EXPECT_TRUE(logged({"debug", text})) << text;
}

// The system stats are fetched on every call because they form the base of a record. Anything else
// must be asked for.
TEST_F(StatsTest, OnlyTheAskedTablesAreFetchedAndOnlyTheMeanLinkTableWithACompleteWindow) {
  const auto& node = reporting[0];
  const std::string body = "{\"macs\":[\"" + node.mac + "\"],\"params\":[]}";

  qztypes::ReqMsgStructOnDemandStats linksOnly;
  linksOnly.Tables.LinksStats.emplace();
  sim.ClearRequests();
  // A complete window is passed, yet the expected bodies carry no times, because no mean-link
  // table is asked for.
  auto records = stats(linksOnly, {node.mac}, 1000, 1300);
  ASSERT_TRUE(records);
  EXPECT_THAT(statsRequests(), ElementsAre("/local/getAggrSystemStats " + body, "/local/getAggrLinkStats " + body));

  // Without tables and fields: the system element's members, the type and the MAC.
  sim.ClearRequests();
  // An empty request means no optional tables and no status dump, so exactly one controller call
  // remains.
  records = stats({}, {node.mac});
  ASSERT_TRUE(records);
  EXPECT_THAT(statsRequests(), ElementsAre("/local/getAggrSystemStats " + body));
  ASSERT_THAT(*records, SizeIs(1));
  auto record = json::parse(records->front()).as_object();
  EXPECT_EQ(record.at("eType"), "Zarvix60");
  EXPECT_TRUE(record.contains("uptime"));
  EXPECT_FALSE(record.contains("link_stats"));
  EXPECT_FALSE(record.contains("status_dump.version"));

  // A window with one end unset is no window.
  qztypes::ReqMsgStructOnDemandStats meanOnly;
  meanOnly.Tables.MeanLinkStats.emplace();
  // Both 0 to 1300 and 1000 to 0 must give the same body as no window at all; sending just one end
  // would be wrong.
  for (const auto& [startTs, endTs] : {std::pair<std::int64_t, std::int64_t>{0, 1300}, {1000, 0}}) {
    sim.ClearRequests();
    ASSERT_TRUE(stats(meanOnly, {node.mac}, startTs, endTs));
    EXPECT_THAT(statsRequests(), ElementsAre("/local/getAggrSystemStats " + body, "/local/getAggrMeanLinks " + body));
  }
}

// The prefix includes its dot, must stand at the start of the field and is case sensitive. What
// follows the dot does not matter: even a bare "status_dump." adds the version key.
TEST_F(StatsTest, AFieldBeginningWithTheStatusDumpPrefixSwitchesTheDumpOn) {
  const struct {
    std::string field;
    bool dump;
  } cases[] = {{"status_dump.", true},
               {"status_dump.anything", true},
               {"status_dump", false},
               {"link.status_dump.version", false},
               {"STATUS_DUMP.version", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    qztypes::ReqMsgStructOnDemandStats request;
    // The dump field comes second, so a check of the first field alone would miss it.
    request.Fields = {"uptime", c.field};
    sim.ClearRequests();
    auto records = stats(request, {reporting[0].mac});
    ASSERT_TRUE(records);
    EXPECT_EQ(sim.RequestCount("/api/v2/getCtrlStatusDump"), c.dump ? 1u : 0u);
    ASSERT_THAT(*records, SizeIs(1));
    EXPECT_EQ(json::parse(records->front()).as_object().contains("status_dump.version"), c.dump);
  }
}

// A broken table costs only its own key. The call succeeds, both devices keep their records and
// the other tables are still merged in.
TEST_F(StatsTest, AFailingTableIsMissingFromEveryRecordWhileTheOthersStay) {
  // The expected entries are left empty where the test does not pin the wording of the log; those
  // cases check the records only.
  const struct {
    const char* name;
    sim::Fault fault;
    std::vector<LogEntry> expected;
  } cases[] = {
      {"status 500",
       sim::Fault::status(500),
       {{"error", "Error while fetching stats Bad Status: 500"}, {"error", "Bad Status: 500"}}},
      {"not JSON", sim::Fault::body("<html>"), {}},
      {"an object",
       sim::Fault::body(R"({"mac":"x"})"),
       {{"error", "Error while parsing Aggregated links statsthe answer is not a JSON array"},
        {"error", "the answer is not a JSON array"}}},
      {"closed connection", sim::Fault::close(), {}},
  };
  const std::vector<std::string> macs = {reporting[0].mac, reporting[1].mac};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.ScriptPath("/local/getAggrLinkStats", c.fault);
    auto records = stats(allTables(), macs);
    // The fault is lifted before any check, so it covers exactly one call and does not carry over
    // into the next case.
    sim.ClearFaults();
    ASSERT_TRUE(records);
    ASSERT_THAT(*records, SizeIs(2));
    for (const auto& record : decode(*records)) {
      EXPECT_FALSE(record.contains("link_stats"));
      for (const auto* kept : {"uptime", "radio_stats", "ethernet_stats", "link_mean_stats", "status_dump.version"})
        EXPECT_TRUE(record.contains(kept)) << kept;
    }
    for (const auto& entry : c.expected) EXPECT_TRUE(logged(entry)) << entry;
  }
  const auto all = logs();
  // Covers the "not JSON" case, whose reason is not pinned: an entry must have the same beginning
  // but a text other than the one for a non-array answer. It runs after the loop, over the whole
  // log.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const LogEntry& e) {
    return e.level == "error" && e.msg.starts_with("Error while parsing Aggregated links stats") &&
           e.msg != "Error while parsing Aggregated links statsthe answer is not a JSON array";
  }));
}

// Losing the status dump removes only its dotted keys. When every source fails, the result is an
// empty list and not an error, so callers must not take an empty list for a request that was never
// made.
TEST_F(StatsTest, WithoutTheStatusDumpOrAnySystemStatsRecordsKeepWhatIsLeft) {
  sim.ScriptPath("/api/v2/getCtrlStatusDump", sim::Fault::status(503));
  auto records = stats(allTables(), {reporting[0].mac});
  ASSERT_TRUE(records);
  ASSERT_THAT(*records, SizeIs(1));
  auto record = json::parse(records->front()).as_object();
  EXPECT_FALSE(record.contains("status_dump.version"));
  EXPECT_TRUE(record.contains("uptime"));

  // Nothing answers: no records, and still no error.
  for (const auto* path : {"/local/getAggrSystemStats", "/local/getAggrLinkStats", "/local/getAggrRadioStats",
                           "/local/getAggrNetworkStats", "/local/getAggrMeanLinks"})
    sim.ScriptPath(path, sim::Fault::status(500));
  // The status dump is still scripted to answer 503 here, so none of the six sources delivers
  // anything.
  records = stats(allTables(), {reporting[0].mac});
  ASSERT_TRUE(records);
  EXPECT_THAT(*records, IsEmpty());
}

// Pins how repeated or odd elements are merged: for system stats the last element wins, for mean
// links the first, and for the other tables all are kept in order.
TEST_F(StatsTest, RecordsAreAssembledFromTheAnswersAsGiven) {
  const std::string mac = "aa:00:00:00:00:01";
  // The first device appears twice, so uptime 2 replaces 1. Each element also carries its own
  // "link_stats", to show what happens when a table has the same key.
  sim.ScriptPath("/local/getAggrSystemStats",
                 sim::Fault::body(R"([{"mac":")" + mac +
                                  R"(","uptime":1,"link_stats":"own"},)"
                                  R"({"mac":")" +
                                  mac +
                                  R"(","uptime":2,"link_stats":"own"},)"
                                  R"({"mac":"aa:00:00:00:00:02","uptime":3,"link_stats":"own"}])"));
  // The element with the number 7 as MAC and the bare text belong to no device, so n keeps 1, 3
  // and 4.5 for the first device. The second has no link elements at all.
  sim.ScriptPath("/local/getAggrLinkStats",
                 sim::Fault::body(R"([{"mac":")" + mac + R"(","n":1},{"mac":7,"n":2},{"mac":")" + mac +
                                  R"(","n":3},"text",{"mac":")" + mac + R"(","n":4.5}])"));
  // The first device keeps snr 1.5 and ignores the later 9.
  sim.ScriptPath("/local/getAggrMeanLinks",
                 sim::Fault::body(R"([{"mac":")" + mac + R"(","values":{"snr":1.5}},{"mac":")" + mac +
                                  R"(","values":{"snr":9}},{"mac":"aa:00:00:00:00:02"}])"));
  sim.ScriptPath("/api/v2/getCtrlStatusDump",
                 sim::Fault::body(R"({"statusReports":{")" + mac + R"(":{"version":"R1"},"aa:00:00:00:00:02":7}})"));
  qztypes::ReqMsgStructOnDemandStats request;
  request.Fields = {"status_dump.version"};
  request.Tables.LinksStats.emplace();
  request.Tables.MeanLinkStats.emplace();

  auto records = stats(request, {mac, "aa:00:00:00:00:02"});
  ASSERT_TRUE(records);
  // The fetched link table replaces the first device's "own", while the second keeps it. A status
  // report with members missing gives null for them, whereas the second device, whose report is a
  // number, gets none of the dotted keys.
  EXPECT_THAT(*records, ElementsAre(R"({"eType":"Zarvix60","link_mean_stats":{"snr":1.5},)"
                                    R"("link_stats":[{"mac":")" +
                                        mac + R"(","n":1},{"mac":")" + mac +
                                        R"(","n":3},)"
                                        R"({"mac":")" +
                                        mac + R"(","n":4.5}],"mac":")" + mac +
                                        R"(",)"
                                        R"("status_dump.firmwareVersion":null,"status_dump.ipv6Address":null,)"
                                        R"("status_dump.vantrelVersion":null,"status_dump.version":"R1","uptime":2})",
                                    // A status entry that is not an object counts as none; a
                                    // mean-link element without "values" still gives the key.
                                    R"({"eType":"Zarvix60","link_mean_stats":null,"link_stats":"own",)"
                                    R"("mac":"aa:00:00:00:00:02","uptime":3})"));
}

// Asking twice for the same device must not use up its data: the second record has to be identical
// to the first.
TEST_F(StatsTest, EveryAskingOfADeviceGetsItsWholeRecordWrittenInKeyOrder) {
  const std::string mac = "aa:00:00:00:00:01";
  // A null element and one with a null "mac" are filed under the empty MAC,
  // which a caller may ask for; a null system element adds no members.
  sim.ScriptPath("/local/getAggrSystemStats",
                 sim::Fault::body(R"([{"mac":")" + mac + R"(","z":1,"a":{"y":[{"b":1,"a":2}],"x":"<&>"}},null])"));
  // The second element's null MAC files it under the empty MAC, but the element itself is kept as
  // it came, so "mac" is still null inside the table.
  sim.ScriptPath("/local/getAggrLinkStats",
                 sim::Fault::body(R"([{"mac":")" + mac + R"(","n":1.50},{"mac":null,"n":-0.0}])"));
  sim.ScriptPath("/local/getAggrRadioStats", sim::Fault::body(R"([{"mac":")" + mac + R"(","r":"\u2028\u00e9"}])"));
  sim.ScriptPath("/local/getAggrNetworkStats",
                 sim::Fault::body(R"([{"mac":")" + mac + R"(","e":{"q":true,"p":1e21}}])"));
  qztypes::ReqMsgStructOnDemandStats request;
  request.Tables.LinksStats.emplace();
  request.Tables.RadioStats.emplace();
  request.Tables.EthernetStats.emplace();

  // The empty MAC stands between two askings of the same device, so three records are expected in
  // just that order.
  auto records = stats(request, {mac, "", mac});
  ASSERT_TRUE(records);
  const std::string device = R"({"a":{"x":"\u003c\u0026\u003e","y":[{"a":2,"b":1}]},"eType":"Zarvix60",)"
                             R"("ethernet_stats":[{"e":{"p":1e+21,"q":true},"mac":")" +
                             mac + R"("}],"link_stats":[{"mac":")" + mac + R"(","n":1.5}],"mac":")" + mac +
                             R"(","radio_stats":[{"mac":")" + mac + R"(","r":"\u2028é"}],"z":1})";
  // The record's own "mac" is the empty text that was asked for, while its link element still says
  // null. Negative zero keeps its sign as -0.
  EXPECT_THAT(*records,
              ElementsAre(device, R"({"eType":"Zarvix60","link_stats":[{"mac":null,"n":-0}],"mac":""})", device));
}

// Cancelling must release a call that waits for an answer that never comes. It ends like any other
// failed source: no records and no error.
TEST_F(StatsTest, ACancelledContextEndsACallHeldByTheController) {
  sim.ScriptPath("/local/getAggrSystemStats", sim::Fault::hang());
  // The timer uses the same io context as the call, so it can fire while the call is being run on
  // it.
  boost::asio::steady_timer cancel(io, std::chrono::milliseconds(200));
  cancel.async_wait([this](boost::system::error_code) { ctx->Cancel(); });
  const auto started = std::chrono::steady_clock::now();
  auto records = stats(allTables(), {reporting[0].mac});
  ASSERT_TRUE(records);
  EXPECT_THAT(*records, IsEmpty());
  // The bound is far above the 200 ms of the timer, leaving room for a slow machine while still
  // catching a call that stays stuck.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(StatsGrouping, ElementsAreFiledByTheirMac) {
  // The null element, the one without "mac" and the one with a null "mac" all go under the empty
  // key. The array as MAC and the bare 3 are dropped, and the two "a" elements keep their order.
  auto grouped = groupStatsByMac(R"([{"mac":"a","n":1},null,{"n":2},{"mac":null},{"mac":["a"]},3,{"mac":"a","n":4}])");
  ASSERT_TRUE(grouped);
  EXPECT_EQ(ToJson(json::value_from(*grouped)).value(),
            R"({"":[null,{"n":2},{"mac":null}],"a":[{"mac":"a","n":1},{"mac":"a","n":4}]})");
  // An empty text, an object, a cut-off array and a plain text are all refused, since the answer
  // must be one complete JSON array.
  for (const auto* body : {"", "{}", "[1,", "\"a\""}) EXPECT_FALSE(groupStatsByMac(body)) << body;
  // Deeper than Boost's default limit: controller answers may nest like this.
  EXPECT_TRUE(groupStatsByMac("[" + std::string(100, '[') + std::string(100, ']') + "]"));
}

// Zero marks an end as unset, so 5 and 0 give no times at all. A negative value counts as set, as
// -1 shows.
TEST(StatsRequestBody, CarriesTheWindowOnlyWhenBothEndsAreSet) {
  // MACs are escaped as JSON texts, so a quote inside one cannot end the string early. Empty lists
  // are written as [], not left out.
  EXPECT_EQ(statsRequestBody({"a", "b\""}, {}, 0, 0), R"({"macs":["a","b\""],"params":[]})");
  EXPECT_EQ(statsRequestBody({}, {"p"}, 5, 0), R"({"macs":[],"params":["p"]})");
  // 4102444800 is above 2147483647, so the times must be carried in more than a signed 32-bit
  // integer.
  EXPECT_EQ(statsRequestBody({"a"}, {}, -1, 4102444800),
            R"({"endTs":4102444800,"macs":["a"],"params":[],"startTs":-1})");
}

}  // namespace
}  // namespace dravik::e2e::testing

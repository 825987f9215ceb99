// The image library and the nodes' upgrade states against the controller
// simulator over loopback HTTP.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/images.hpp"
#include "tests/e2e/controller_sim_fixture.hpp"

namespace dravik::e2e::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// The simulator's library holds these two to begin with.
const std::string kAlpha = "vantrel-1.2.1";
const std::string kBeta = "vantrel-1.3.0";
const std::string kGamma = "vantrel-1.4.0";

// Builds the body of a sync call. The type goes in unchecked, so tests can send values the adapter
// refuses, such as 0 and 4. The default base URL has no closing slash;
// AddedImagesAreSeededOnboardOnly passes one that has it, to cover the join with the image path.
std::string syncRequest(int syncType, const std::vector<std::string>& paths,
                        const std::string& baseUrl = "http://images.example.test/lib") {
  json::array list;
  for (const auto& path : paths) list.emplace_back(path);
  return json::serialize(json::object{{"imageList", list}, {"syncType", syncType}, {"baseUrl", baseUrl}});
}

std::string upper(std::string text) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

class ImagesTest : public ControllerSimTest {
 protected:
  // UpgradeStatusTest::SetUp looks in this topology for an online and an offline node and fails if
  // either is missing, so a change of the size can break those tests.
  ImagesTest() : ControllerSimTest(withNodes(30)) {}

  // Points an adapter at the shared simulator and shortens the seeding rhythm to a 20 ms tick and
  // a 2 s limit, so that retries fit into a test. The requests are cleared last, so those sent
  // while the adapter was being built don't count in later checks.
  std::unique_ptr<E2E> start(const std::string& deployment) {
    auto e2e = adapter(deployment, sim.URL());
    E2ETestAccess::setSeedTiming(*e2e, {.tick = 20ms, .limit = 2s});
    sim.ClearRequests();
    return e2e;
  }

  // Returns once the sync has its reply. Seeding goes on in the background after that, so a test
  // that expects it has to keep the context running with runFor or runUntil.
  Expected<apiResponseStruct> sync(E2E& e2e, std::string body) {
    return http::testing::RunFor(io, E2ETestAccess::syncDeviceImages(e2e, std::move(body)));
  }

  Expected<std::string> upgradeStatus(E2E& e2e, std::vector<std::string> macs) {
    return http::testing::RunFor(io, E2ETestAccess::getDeviceUpgradeStatus(e2e, std::move(macs)));
  }

  std::vector<std::string> imageNames() const {
    std::vector<std::string> names;
    for (const auto& image : sim.Images()) names.push_back(image.name);
    return names;
  }

  // False means either that the image is not in the library or that it is there unseeded. A test
  // that needs to tell these apart has to look at imageNames as well.
  bool seeded(const std::string& name) const {
    for (const auto& image : sim.Images())
      if (image.name == name) return image.seeded;
    return false;
  }

  // Runs the background tasks for `period`.
  void runFor(std::chrono::steady_clock::duration period) {
    // A context that was stopped or ran out of work returns from run_for at once until it is
    // restarted.
    io.restart();
    io.run_for(period);
  }

  // Runs the background tasks until `done` holds or two seconds pass.
  template <class Done>
  bool runUntil(Done done) {
    // The condition is tested before the first slice, so one that already holds costs no waiting.
    // Since the clock is read between slices of 10 ms, the wait can run slightly past the
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < deadline) runFor(10ms);
    // Asked once more, so a condition that came true in the last slice still counts.
    return done();
  }
};

TEST_F(ImagesTest, SyncTypesAddAndDeleteByDeployment) {
  struct Case {
    std::string deployment;
    int syncType;
    std::vector<std::string> paths;
    // The names expected in the library after the sync. It starts as Alpha and Beta. Type 1 with
    // Alpha and Gamma adds Gamma and deletes Beta, which was not requested. Type 2 does the same
    // onboard but keeps Beta on the external deployment. Type 3 deletes the named images: Alpha
    // goes, Gamma was not there to delete, and Beta stays.
    std::vector<std::string> library;
  };
  const std::vector<Case> cases{
      {"onboard", 1, {"zarvix60ghz-" + kAlpha, kGamma}, {kAlpha, kGamma}},
      {"external", 1, {"zarvix60ghz-" + kAlpha, kGamma}, {kAlpha, kGamma}},
      {"onboard", 2, {"zarvix60ghz-" + kAlpha, kGamma}, {kAlpha, kGamma}},
      {"external", 2, {"zarvix60ghz-" + kAlpha, kGamma}, {kAlpha, kBeta, kGamma}},
      {"onboard", 3, {kAlpha, "zarvix60ghz-" + kGamma}, {kBeta}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deployment + " " + std::to_string(c.syncType));
    // Each case gets its own simulator, because a sync changes the library and the next case
    // counts on the initial two images. It is declared before the adapter and so outlives it.
    sim::ControllerSim own;
    ASSERT_TRUE(own.RunInBackground());
    auto e2e = adapter(c.deployment, own.URL());
    const auto reply = sync(*e2e, syncRequest(c.syncType, c.paths));
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_TRUE(reply->success);
    EXPECT_TRUE(reply->message.is_null());
    std::vector<std::string> names;
    for (const auto& image : own.Images()) names.push_back(image.name);
    EXPECT_THAT(names, UnorderedElementsAreArray(c.library));
  }
}

TEST_F(ImagesTest, AddedImagesAreSeededOnboardOnly) {
  {
    auto e2e = start("onboard");
    ASSERT_TRUE(sync(*e2e, syncRequest(1, {"zarvix60ghz-" + kAlpha, "/builds/zarvix60ghz-" + kGamma},
                                       "http://images.example.test/lib/")));
    // Uploaded by the full path with one slash at the join, matched and seeded by the base name.
    EXPECT_THAT(bodies("/api/v2/addUpgradeImage"),
                ElementsAre(R"({"imageUrl":"http://images.example.test/lib/builds/zarvix60ghz-vantrel-1.4.0"})"));
    // The sync is of type 1, so Beta, which the request doesn't name, is deleted. Alpha is
    // requested and already there, so it is neither uploaded nor deleted.
    EXPECT_THAT(bodies("/api/v2/delUpgradeImage"), ElementsAre(R"({"name":"vantrel-1.3.0"})"));
    EXPECT_TRUE(logged({"info", "Image " + kAlpha + " already exists"}));
    EXPECT_TRUE(logged({"info", "bFound true"}));
    EXPECT_TRUE(logged({"info", "bFound false"}));
    EXPECT_TRUE(logged({"info", "Uploading http://images.example.test/lib/builds/zarvix60ghz-vantrel-1.4.0"}));
    // The sync's reply doesn't wait for seeding, so the background task must run before the seed
    // requests can be compared.
    EXPECT_TRUE(runUntil([&] { return seeded(kGamma); }));
    EXPECT_THAT(bodies("/api/v2/seedUpgradeImage"), ElementsAre(R"({"imageName":"vantrel-1.4.0"})"));
  }
  {
    // The library still holds what the first block left, so the new image has a name not used
    // before. The call to start also clears the earlier seed request, without which the count of 0
    // below could not hold.
    auto e2e = start("external");
    ASSERT_TRUE(sync(*e2e, syncRequest(2, {"zarvix60ghz-vantrel-2.0.0"})));
    // Ten ticks of 20 ms, enough for a seeding task to show itself if one had been started.
    runFor(200ms);
    EXPECT_FALSE(seeded("vantrel-2.0.0"));
    EXPECT_EQ(sim.RequestCount("/api/v2/seedUpgradeImage"), 0u);
    EXPECT_TRUE(logged({"debug", "Images only to be seeded in case of onboard deployment"}));
  }
}

TEST_F(ImagesTest, RequestsThatFailTheSync) {
  auto e2e = start("onboard");
  struct Case {
    std::string body;
    std::string error;
  };
  // The first two bodies are well formed, and 0 and 4 fit the range of 0 to 255, so they fail as
  // unsupported types. The value 300 lies outside that range and fails earlier, while the body is
  // being decoded.
  const std::vector<Case> cases{
      {syncRequest(0, {kGamma}), "Unsupported SyncType 0"},
      {syncRequest(4, {kGamma}), "Unsupported SyncType 4"},
      {R"({"imageList": "x", "syncType": 1})", "member \"imageList\" is not a list of texts"},
      {R"({"imageList": [], "syncType": 300})", "member \"syncType\" is not an integer from 0 to 255"},
  };
  for (const auto& c : cases) {
    const auto reply = sync(*e2e, c.body);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(reply.error().Message(), c.error);
  }
  EXPECT_TRUE(logged({"error", "Error in syncDeviceImagesUnsupported SyncType 4"}));
  EXPECT_FALSE(sync(*e2e, "not json"));

  // The adapter needs the current list to decide what to add or delete. When the listing fails,
  // the sync ends there, and the two zero counts below show that the library was left alone.
  sim.ScriptPath("/api/v2/listUpgradeImages", sim::Fault::status(500));
  const auto reply = sync(*e2e, syncRequest(1, {kGamma}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "Bad Status: 500");
  EXPECT_TRUE(logged({"error", "Error while fetching image list from e2e Bad Status: 500"}));
  EXPECT_EQ(sim.RequestCount("/api/v2/addUpgradeImage"), 0u);
  EXPECT_EQ(sim.RequestCount("/api/v2/delUpgradeImage"), 0u);
}

TEST_F(ImagesTest, FailedAdditionIsNotSeededAndRefusalsAreLogged) {
  auto e2e = start("onboard");
  // Alpha and Beta are already in the library, so the first upload is that of vantrel-2.0.0 and
  // takes the single failure. Gamma comes next and succeeds. The order of the paths in the request
  // therefore decides which image fails.
  sim.ScriptPath("/api/v2/addUpgradeImage", sim::Fault::status(500).times(1));
  const auto reply = sync(*e2e, syncRequest(2, {kAlpha, kBeta, "vantrel-2.0.0", kGamma}));
  ASSERT_TRUE(reply);
  // One failed upload doesn't fail the sync; it is reported in the log alone.
  EXPECT_TRUE(reply->success);
  EXPECT_TRUE(logged({"error", "Error while uploading image to e2e Bad Status: 500"}));
  EXPECT_TRUE(runUntil([&] { return seeded(kGamma); }));
  // Gives the seeding task five more ticks, in which a wrong attempt for the failed image would
  // appear among the requests.
  runFor(100ms);
  EXPECT_THAT(imageNames(), ElementsAre(kAlpha, kBeta, kGamma));
  EXPECT_THAT(bodies("/api/v2/seedUpgradeImage"), ElementsAre(R"({"imageName":"vantrel-1.4.0"})"));

  // A refusal is logged whole and counts as done.
  sim.ClearRequests();
  ASSERT_TRUE(sync(*e2e, syncRequest(3, {"ftp://nowhere"})));
  sim.ScriptPath("/api/v2/delUpgradeImage", sim::Fault::body(R"({"success":false,"message":"busy"})"));
  ASSERT_TRUE(sync(*e2e, syncRequest(3, {kAlpha})));
  // This is valid JSON but not an object. It ends as a logged error, and the sync still returns a
  // reply.
  sim.ScriptPath("/api/v2/delUpgradeImage", sim::Fault::body("[1]"));
  ASSERT_TRUE(sync(*e2e, syncRequest(3, {kAlpha})));
  // The logger writes a message that is a JSON object as that object.
  const std::string written = dravik::testing::ReadLogText(logSettings.file);
  // The simulator sent "success" before "message", but the log has them the other way round, so
  // this match depends on the order in which the logger writes members.
  EXPECT_THAT(written, HasSubstr(R"("level":"error","msg":{"message":"busy","success":false})"));
  EXPECT_THAT(written, HasSubstr("Error while deleting image from e2e the reply is not a JSON object"));
}

TEST_F(ImagesTest, SeedingRetriesUntilDoneOrTheLimit) {
  auto e2e = start("onboard");
  // Calls the seeder directly, with a limit given per call, so its result can be checked. Through
  // a sync that result would stay in the background.
  const auto seeder = E2ETestAccess::seeder(*e2e);
  // Two refusals, then the seed is taken.
  sim.ScriptPath("/api/v2/seedUpgradeImage", sim::Fault::body(R"({"success":false,"message":"later"})").times(2));
  const auto done = http::testing::RunFor(io, seeder.seedUploadedImage({kBeta}, 2s));
  EXPECT_TRUE(done);
  // Two refused attempts plus the accepted one.
  EXPECT_EQ(sim.RequestCount("/api/v2/seedUpgradeImage"), 3u);

  // An image the controller never lists is never seeded.
  sim.ClearRequests();
  const auto began = std::chrono::steady_clock::now();
  const auto timedOut = http::testing::RunFor(io, seeder.seedUploadedImage({"vantrel-9.9.9", kAlpha}, 200ms));
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(), "request timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  // The one request is for Alpha, which is listed and taken at once. It is not seeded again while
  // the missing image keeps the task waiting until its limit.
  EXPECT_EQ(sim.RequestCount("/api/v2/seedUpgradeImage"), 1u);
  // A limit of 200 ms has room for about ten ticks of 20 ms. Asking for five leaves slack for a
  // slow machine.
  EXPECT_GE(sim.RequestCount("/api/v2/listUpgradeImages"), 5u);

  // An empty list is done at once and counts as success.
  EXPECT_TRUE(http::testing::RunFor(io, seeder.seedUploadedImage({}, 200ms)));
  EXPECT_TRUE(logged({"debug", "No image to be seeded"}));
}

TEST_F(ImagesTest, SeedingOutlivesTheAdapterAndEndsWithItsContext) {
  auto e2e = start("onboard");
  // Without a count the refusal keeps applying, so the seeding of Gamma stays in its retry loop
  // for the rest of the test.
  sim.ScriptPath("/api/v2/seedUpgradeImage", sim::Fault::body(R"({"success":false})"));
  ASSERT_TRUE(sync(*e2e, syncRequest(2, {kAlpha, kBeta, kGamma})));
  // A second request proves that the task is retrying before the adapter is destroyed below.
  ASSERT_TRUE(runUntil([&] { return sim.RequestCount("/api/v2/seedUpgradeImage") >= 2; }));
  e2e.reset();
  runFor(100ms);
  const auto before = sim.RequestCount("/api/v2/seedUpgradeImage");
  EXPECT_GT(before, 2u);

  // On the context's own thread: cancelled from outside it, a task could end
  // before the cancellation reaches it.
  boost::asio::post(io, [this] { ctx->Cancel(); });
  runFor(50ms);
  const auto cancelled = sim.RequestCount("/api/v2/seedUpgradeImage");
  // One more request is allowed, since an attempt may already be under way when the cancellation
  // runs.
  EXPECT_LE(cancelled, before + 1);
  // A live task would try again every 20 ms.
  runFor(300ms);
  EXPECT_EQ(sim.RequestCount("/api/v2/seedUpgradeImage"), cancelled);
}

// Adds one online and one offline node of the simulator's topology, from which the tests build
// both their requests and the reports they expect.
class UpgradeStatusTest : public ImagesTest {
 protected:
  void SetUp() override {
    ImagesTest::SetUp();
    const auto mesh = sim.Topology();
    for (const auto& node : mesh.Nodes()) {
      // An empty name marks a node not found yet, so the first match of each kind is kept.
      if (node.Online() && up.name.empty()) up = node;
      if (!node.Online() && down.name.empty()) down = node;
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests can use both nodes
    // without checking them.
    ASSERT_FALSE(up.name.empty());
    ASSERT_FALSE(down.name.empty());
  }

  // The flag is a parameter and not read from the node, because the adapter takes it from the
  // topology's spelling and status. A test can then expect an online node to be reported as
  // offline.
  static json::object entry(const sim::Node& node, bool online) {
    return {{"version", node.vantrelVersion},
            {"status", node.upgrade.usType},
            {"reqId", node.upgrade.upgradeReqId},
            {"reason", node.upgrade.reason},
            {"online", online}};
  }

  sim::Node up;
  sim::Node down;
};

TEST_F(UpgradeStatusTest, ReportCoversRequestedNodesInAnyLetterCase) {
  auto e2e = start("external");
  // The upper-case MAC still finds its node, and the report names it in the simulator's own
  // spelling. The last address belongs to no reported node and leaves no entry.
  const auto report = upgradeStatus(*e2e, {upper(up.mac), down.mac, "02:00:00:00:00:99"});
  ASSERT_TRUE(report) << report.error().Message();
  const auto decoded = json::parse(*report).as_object();
  EXPECT_EQ(decoded, (json::object{{up.mac, entry(up, true)}, {down.mac, entry(down, false)}}));
  // Members come in ascending order of the MAC.
  EXPECT_EQ(decoded.begin()->key(), std::min(up.mac, down.mac));

  // An empty request yields an empty report, not one on the whole network.
  const auto none = upgradeStatus(*e2e, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "{}");
}

TEST_F(UpgradeStatusTest, OnlineOnlyWhenTheTopologySpellsTheMacAlike) {
  auto e2e = start("onboard");
  // The online node is listed in capitals, so its exact lookup fails and it is reported offline,
  // though its status data is still found. This needs a MAC with at least one letter. The offline
  // node has its status as text, and the last two entries are no usable nodes; none of them fails
  // the report.
  const auto topology = json::serialize(json::object{
      {"nodes", json::array{json::object{{"mac_addr", upper(up.mac)}, {"status", 2}},
                            json::object{{"mac_addr", down.mac}, {"status", "3"}}, json::object{{"mac_addr", 5}}, 7}}});
  sim.ScriptPath("/api/v2/getTopology", sim::Fault::body(topology));
  const auto report = upgradeStatus(*e2e, {up.mac, down.mac});
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(json::parse(*report), (json::object{{up.mac, entry(up, false)}, {down.mac, entry(down, false)}}));
}

TEST_F(UpgradeStatusTest, MissingPiecesFailTheReport) {
  auto e2e = start("external");
  struct Case {
    std::string path;
    sim::Fault fault;
    std::string error;
  };
  const std::vector<Case> cases{
      {"/api/v2/getCtrlStatusDump", sim::Fault::status(502), "Bad Status: 502"},
      {"/api/v2/getCtrlStatusDump", sim::Fault::body(R"({"statusReports": []})"),
       "member \"statusReports\" is not an object"},
      {"/api/v2/getTopology", sim::Fault::body(R"({"links": []})"), "GetTopology does not contains nodes info"},
      {"/api/v2/getTopology", sim::Fault::status(500), "Bad Status: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Removes the fault of the case before, so the error can come from this case's path alone.
    sim.ClearFaults();
    sim.ScriptPath(c.path, c.fault);
    const auto report = upgradeStatus(*e2e, {up.mac});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().Message(), c.error);
  }
  EXPECT_TRUE(logged({"error", "Error while fetching Status Dump Bad Status: 502"}));

  // A report of another shape is passed over instead of failing the others.
  sim.ClearFaults();
  // The first report lacks the request ID and the reason, which come out as empty texts. The
  // second is a text instead of an object, so that node is missing from the result. The topology
  // is no longer faulted and supplies the online flag.
  const auto dump = json::serialize(json::object{
      {"statusReports",
       json::object{{up.mac, json::object{{"vantrelVersion", "1.3.0"}, {"upgradeStatus", json::object{{"usType", 2}}}}},
                    {down.mac, "broken"}}}});
  sim.ScriptPath("/api/v2/getCtrlStatusDump", sim::Fault::body(dump));
  const auto report = upgradeStatus(*e2e, {up.mac, down.mac});
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(json::parse(*report),
            (json::object{
                {up.mac,
                 json::object{{"version", "1.3.0"}, {"status", 2}, {"reqId", ""}, {"reason", ""}, {"online", true}}}}));
}

}  // namespace
}  // namespace dravik::e2e::testing

// Node tech dumps against the controller simulator over loopback HTTP.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/techdump.hpp"
#include "tests/e2e/controller_sim_fixture.hpp"

namespace dravik::e2e::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::StartsWith;

// Runs GetNodeTechDump against the controller simulator and checks the returned path, the errors,
// the log and the requests made. The call finds the node by its MAC, asks getFieldDiag to generate
// a dump, then polls fieldDiagDownload until a path arrives, a poll fails, the limit passes or the
// caller's context ends. SetUp picks an online and an offline node from the mesh; start() must
// come before techdump(), as it builds the adapter and shortens its timing. Tests that loop over
// cases clear the recorded requests each round, so that counts belong to one call.
class TechdumpTest : public ControllerSimTest {
 protected:
  TechdumpTest() : ControllerSimTest(withNodes(30)) {}

  void SetUp() override {
    // A fatal failure in the base SetUp returns from that function alone; without the macro this
    // one would carry on after it.
    ASSERT_NO_FATAL_FAILURE(ControllerSimTest::SetUp());
    const auto mesh = sim.Topology();
    for (const auto& node : mesh.Nodes()) {
      // An empty name means "none found yet", so the first node of each kind is kept. The
      // assertions after the loop make sure the mesh held both.
      if (node.Online() && online.name.empty()) online = node;
      if (!node.Online() && offline.name.empty()) offline = node;
    }
    ASSERT_FALSE(online.name.empty());
    ASSERT_FALSE(offline.name.empty());
  }

  std::unique_ptr<E2E> start(const std::string& deployment) {
    auto e2e = adapter(deployment, sim.URL());
    // Short times keep the tests quick. Tests about the limit itself set the timing again after
    // start().
    E2ETestAccess::setTechdumpTiming(*e2e, {.poll = 20ms, .limit = 2s});
    return e2e;
  }

  // A null `caller` stands for the fixture's own context; CallerEndingStopsTheWait passes a child
  // of it instead.
  Expected<std::string> techdump(E2E& e2e, const std::string& mac, Context::Ptr caller = nullptr) {
    return http::testing::RunFor(io, e2e.GetNodeTechDump(caller ? caller : ctx, mac));
  }

  sim::Node online;
  sim::Node offline;
};

TEST_F(TechdumpTest, ReadyAfterSomePollsOnBothDeployments) {
  for (const std::string deployment : {"onboard", "external"}) {
    SCOPED_TRACE(deployment);
    auto e2e = start(deployment);
    sim.ClearRequests();
    const auto path = techdump(*e2e, online.mac);
    ASSERT_TRUE(path) << path.error().Message();

    const auto generated = bodies("/api/v2/getFieldDiag");
    ASSERT_EQ(generated.size(), 1u);
    // The controller is asked by node name although the call was given a MAC. The comparison is
    // exact, down to the space after the colon.
    EXPECT_EQ(generated[0], "{\"node\": \"" + online.name + "\"}");
    // The simulator is ready at the third poll; every poll names the file.
    const auto polls = bodies("/api/v2/fieldDiagDownload");
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_THAT(polls, Each(StartsWith("{\"filename\": \"fielddiag-")));
    EXPECT_THAT(polls[0], ::testing::EndsWith("\", \"contentDownload\": false}"));

    const auto files = std::vector(std::filesystem::directory_iterator(sim.FieldDiagDir()), {});
    const auto stored = std::filesystem::path(*path).filename();
    ASSERT_TRUE(std::filesystem::exists(sim.FieldDiagDir() / stored));
    // The external result is the controller's absolute path with the shared directory put in
    // front: /tmp/fd/f.tgz becomes /shared/e2e/tmp/fd/f.tgz. Onboard the path is returned as it
    // is.
    const std::string onController = (sim.FieldDiagDir() / stored).lexically_normal().string();
    EXPECT_EQ(*path, deployment == "external" ? "/shared/e2e" + onController : onController);
  }
}

TEST_F(TechdumpTest, PathsFromTheControllerStayBelowTheSharedDirectory) {
  struct Case {
    std::string deployment;
    std::string controllerPath;
    std::string expected;
  };
  // The controller's path is cleaned as a rooted path before the prefix is added.
  // "/../../etc/passwd" has nothing above the root to climb to and becomes "/etc/passwd", then
  // "/shared/e2e/etc/passwd". Joining first and cleaning afterwards would give "/etc/passwd",
  // outside the shared directory.
  const std::vector<Case> cases{
      {"external", "/tmp/fd/x.tgz", "/shared/e2e/tmp/fd/x.tgz"},
      {"external", "/tmp/fd/../x.tgz", "/shared/e2e/tmp/x.tgz"},
      {"external", "tmp//./fd/x.tgz", "/shared/e2e/tmp/fd/x.tgz"},
      {"external", "/../../etc/passwd", "/shared/e2e/etc/passwd"},
      {"onboard", "/tmp/fd/x.tgz", "/tmp/fd/x.tgz"},
      {"onboard", "/tmp/fd/../../../x.tgz", "/x.tgz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TechdumpLocalPath(c.deployment, c.controllerPath), c.expected) << c.deployment << " " << c.controllerPath;
}

TEST_F(TechdumpTest, ExternalPathIsJoinedAndCleaned) {
  auto e2e = start("external");
  // The scripted answer already holds a path, so the first poll ends the wait and the result shows
  // the same cleaning through the whole call.
  sim.ScriptPath("/api/v2/fieldDiagDownload", sim::Fault::body(R"({"success":true,"path":"/tmp/fd/../x.tgz"})"));
  const auto path = techdump(*e2e, online.mac);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, "/shared/e2e/tmp/x.tgz");
}

TEST_F(TechdumpTest, NodesTheControllerRefusesAreNotPolled) {
  auto e2e = start("onboard");
  struct Case {
    std::string mac;
    std::string error;
  };
  // The offline node is known but refused; the second MAC belongs to no node, so the lookup itself
  // fails.
  const std::vector<Case> cases{
      {offline.mac, "Node " + offline.name + " is offline"},
      {"02:00:00:00:00:99", "Node not found 02:00:00:00:00:99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    sim.ClearRequests();
    const auto path = techdump(*e2e, c.mac);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(), c.error);
    EXPECT_TRUE(logged({"error", "Failed to get node techdump for mac " + c.mac + ", err:" + c.error}));
    EXPECT_EQ(sim.RequestCount("/api/v2/fieldDiagDownload"), 0u);
  }
  // The offline node leaves a further entry from the generate step, which names the node and not
  // its MAC.
  EXPECT_TRUE(logged({"error", "Failed to generate node techdump for node " + offline.name + ", Err: Node " +
                                   offline.name + " is offline"}));
}

TEST_F(TechdumpTest, GenerateAnswersThatAreNotAFile) {
  auto e2e = start("external");
  struct Case {
    std::string answer;
    unsigned status;
    std::string error;
  };
  // A file counts as generated if "success" is true, "filename" is not empty and "error" is empty;
  // the third case fails on its error text alone. An absent "success" counts as false. The error
  // may be an empty text, so callers must test the result and not the message. The "100% full %s"
  // must come through unformatted.
  const std::vector<Case> cases{
      {R"({"success": true, "filename": "", "error": ""})", 200, ""},
      {R"({"success": false, "error": "disk 100% full %s"})", 200, "disk 100% full %s"},
      {R"({"success": true, "filename": "f.tgz", "error": "late"})", 200, "late"},
      {R"({"filename": "f.tgz"})", 200, ""},
      {R"({"success": "yes", "filename": "f.tgz"})", 200, "member \"success\" is not a boolean"},
      {"not json", 200, ""},
      {R"({"error":"busy"})", 503, "Bad Status: 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    sim.ClearRequests();
    sim.ScriptPath("/api/v2/getFieldDiag", sim::Fault::body(c.answer, c.status));
    const auto path = techdump(*e2e, online.mac);
    ASSERT_FALSE(path);
    // For text that is no JSON the test asks for a failure but leaves the wording open.
    if (c.answer != "not json") {
      EXPECT_EQ(path.error().Message(), c.error);
    }
    EXPECT_EQ(sim.RequestCount("/api/v2/fieldDiagDownload"), 0u);
  }
}

TEST_F(TechdumpTest, FailedPollsEndTheWait) {
  auto e2e = start("onboard");
  struct Case {
    sim::Fault fault;
    std::string error;
  };
  // The message shows success, path and message in that order; an empty path leaves the two spaces
  // in "{false  M}". In the second case the absent "success" counts as false, even though a path
  // is given.
  const std::vector<Case> cases{
      {sim::Fault::body(R"({"success": false, "path": "", "message": "M"})"),
       "Bad Response from API Server &{false  M}"},
      {sim::Fault::body(R"({"path": "/x", "message": "gone"})"), "Bad Response from API Server &{false /x gone}"},
      {sim::Fault::status(500), "Bad Status: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    sim.ClearRequests();
    sim.ScriptPath("/api/v2/fieldDiagDownload", c.fault);
    const auto path = techdump(*e2e, online.mac);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(), c.error);
    // One request: a failed poll is not tried again.
    EXPECT_EQ(sim.RequestCount("/api/v2/fieldDiagDownload"), 1u);
  }
  const auto all = logs();
  // The generated file name differs from run to run, so the entry is matched by its start and its
  // end.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const LogEntry& e) {
    return e.level == "error" && e.msg.starts_with("Unable to get download status for fileName fielddiag-") &&
           e.msg.ends_with(", Err: Bad Response from API Server &{false  M}");
  }));
}

TEST_F(TechdumpTest, NotReadyWithinTheLimitTimesOut) {
  auto e2e = start("onboard");
  // 300 ms at 20 ms a poll leaves room for about 15 polls; the check below asks for 5, so that a
  // slow machine still passes.
  E2ETestAccess::setTechdumpTiming(*e2e, {.poll = 20ms, .limit = 300ms});
  // Success with an empty path means "not ready yet" and keeps the polling going.
  sim.ScriptPath("/api/v2/fieldDiagDownload", sim::Fault::body(R"({"success": true, "path": ""})"));
  const auto began = std::chrono::steady_clock::now();
  const auto path = techdump(*e2e, online.mac);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().Message(),
              ::testing::MatchesRegex("Timeout while waiting for techdump fielddiag-.*\\.tgz download"));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_GE(sim.RequestCount("/api/v2/fieldDiagDownload"), 5u);

  // A controller that stops answering does not hold the call past the limit.
  sim.ScriptPath("/api/v2/fieldDiagDownload", sim::Fault::hang());
  const auto hung = techdump(*e2e, online.mac);
  ASSERT_FALSE(hung);
  EXPECT_THAT(hung.error().Message(), StartsWith("Timeout while waiting for techdump"));
}

TEST_F(TechdumpTest, CallerEndingStopsTheWait) {
  auto e2e = start("onboard");
  // The limit lies far above the 3 s allowed below, so it cannot be what ends the wait.
  E2ETestAccess::setTechdumpTiming(*e2e, {.poll = 20ms, .limit = 60s});
  // The two answers catch the cancellation at different points: while polling goes on with "not
  // ready" answers, and inside a request that gets no answer.
  for (const auto& fault : {sim::Fault::body(R"({"success": true, "path": ""})"), sim::Fault::hang()}) {
    sim.ScriptPath("/api/v2/fieldDiagDownload", fault);
    // A child context, so that cancelling it leaves the fixture's `ctx` usable for the second
    // round.
    auto caller = ctx->WithCancel();
    boost::asio::steady_timer timer(io, 200ms);
    timer.async_wait([caller](boost::system::error_code) { caller->Cancel(); });
    const auto began = std::chrono::steady_clock::now();
    const auto path = techdump(*e2e, online.mac, caller);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // Cancellation is not reported as an error: the result holds a value, and that value is an
    // empty path.
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, "");
    EXPECT_TRUE(logged({"info", "Exiting GetNodeTechDump"}));
  }
}

TEST_F(TechdumpTest, ParallelLimitFollowsTheDeployment) {
  EXPECT_EQ(start("onboard")->GetMaxParallelTechdump(), 1);
  EXPECT_EQ(start("external")->GetMaxParallelTechdump(), 3);
}

}  // namespace
}  // namespace dravik::e2e::testing

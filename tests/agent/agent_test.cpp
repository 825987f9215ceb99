/*
 * Checks an agent's start, its published state and its end, with the configuration, system and
 * controller replaced by fakes. The I/O loop is driven by hand on the test's thread, so coroutines
 * advance only while a test runs it. Results are read from the agent's state and from status.json
 * in a temporary data folder. The last test covers the error texts and needs no agent.
 */
#include "agent/agent.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent/constants.hpp"
#include "agent/errors.hpp"
#include "tests/agent/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace dravik::agent {

// Lets the tests set a state directly, without a connection. It stands outside the unnamed
// namespace, inside which it would be a different type that a friend declaration elsewhere could
// not name.
class AgentTestAccess {
 public:
  static void setState(Agent& a, std::uint8_t state, std::string_view message, std::string_view error) {
    a.setState(state, message, error);
  }
};

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeConfig;
using testing::FakeController;
using testing::FakeSystem;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent =
        std::make_unique<Agent>(io.get_executor(), dataDir.string(), "/certs", std::make_shared<FakeSystem>(), nullptr);
  }

  std::string statusText() const {
    std::ifstream in(dataDir / "status.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  json::object status() const { return json::parse(statusText()).as_object(); }
  // Runs Init to its end on the test's I/O loop.
  Expected<void> init() {
    // Empty until the coroutine completes. io.run() returns when no work is left, so Init must
    // have finished by the dereference below; an exception from it leaves io.run() and fails the
    // test.
    std::optional<Expected<void>> result;
    boost::asio::co_spawn(io, agent->Init(config, controller), [&](std::exception_ptr e, Expected<void> r) {
      if (e) std::rethrow_exception(e);
      result = std::move(r);
    });
    io.run();
    // A loop that has run out of work counts as stopped, and a later run would return at once.
    // This makes a second init() or a run_for in the same test possible.
    io.restart();
    return std::move(*result);
  }
  void setState(std::uint8_t state, std::string_view message = "", std::string_view error = "") {
    AgentTestAccess::setState(*agent, state, message, error);
  }

  dravik::testing::TempDir tempDir{"agent_test-"};
  // Declared before the agent, hence destroyed after it, because the agent is built on its
  // executor.
  boost::asio::io_context io;
  const fs::path dataDir = tempDir.Path();
  std::unique_ptr<Agent> agent;
  FakeConfig config;
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
};

TEST_F(AgentTest, DisabledManagementPublishesNotConnectedAndTouchesNothingElse) {
  config.enabled = false;
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(init());

  EXPECT_EQ(agent->State(), kNotConnected);
  EXPECT_FALSE(controller->ctx) << "the controller is not started";
  const std::string text = statusText();
  // The time stamp is read back and put into the expected text, which lets the rest of the file be
  // compared exactly, key order included.
  const std::string ts = status().at("ts").as_string().c_str();
  EXPECT_EQ(text,
            R"({"code":0,"status":"Not Connected","message":"Remote Management is disabled","ts":")" + ts + "\"}");
  // Both sides are whole seconds: a start at 100.9 s is cut to 100, so a stamp of 100 passes.
  EXPECT_GE(std::stoll(ts), std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  // A single entry, so no temporary file is left beside status.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dataDir), fs::directory_iterator()), 1);
  // The mask clears no bits; the mode must be exactly 0644.
  EXPECT_EQ(fs::status(dataDir / "status.json").permissions(), fs::perms(0644) & ~fs::perms(0));
}

TEST_F(AgentTest, CodeIsCarriedOverAndErrorStaysUntilApprovalStates) {
  // The code 3 exists only in this file, so finding it after a state change shows that the old
  // file was read before it was replaced.
  std::ofstream(dataDir / "status.json") << R"({"code":3,"status":"x","message":"m","ts":"1"})";
  setState(kDiscovering, "", "Connection Error...refused");
  EXPECT_EQ(status().at("code"), 3);
  EXPECT_EQ(status().at("error").at("message"), "Connection Error...refused");

  // No error is passed here, and the former one stays: an empty argument means no new error, not a
  // cleared one. Only the change to kWaitingForApproval below removes it.
  setState(kConnecting, "trying");
  EXPECT_EQ(status().at("status"), "Connecting");
  EXPECT_EQ(status().at("message"), "trying");
  EXPECT_EQ(status().at("error").at("message"), "Connection Error...refused");

  setState(kWaitingForApproval);
  EXPECT_FALSE(status().contains("error"));
  EXPECT_EQ(status().at("code"), 3);
  EXPECT_EQ(agent->State(), kWaitingForApproval);
}

TEST_F(AgentTest, CorruptStatusFileIsReplaced) {
  // Three kinds of damage: no JSON, JSON cut short, and valid JSON whose code has the wrong type.
  // Each falls back to code 0.
  for (const char* corrupt : {"not json at all", R"({"code":"three","status":"x")", R"({"code":"three"})"}) {
    std::ofstream(dataDir / "status.json", std::ios::trunc) << corrupt;
    setState(kDiscovering, "again");
    const auto s = status();
    EXPECT_EQ(s.at("code"), 0) << corrupt;
    EXPECT_EQ(s.at("status"), "Discovering Orbistra") << corrupt;
    EXPECT_EQ(s.at("message"), "again") << corrupt;
  }
}

TEST_F(AgentTest, UnwritableStatusFileIsNotFatal) {
  // A directory cannot be overwritten as a file, so publishing fails while the state in memory
  // still changes.
  fs::create_directory(dataDir / "status.json");  // a directory in the file's place
  setState(kConnecting);
  EXPECT_EQ(agent->State(), kConnecting);
}

TEST_F(AgentTest, InitBuildsManagementURLAndUserAgent) {
  // A missing scheme becomes https, a port is kept, and user, path and query are dropped. The one
  // agent is initialised three times in a row.
  const std::pair<const char*, const char*> urls[] = {
      {"mgmt.example.test", "https://mgmt.example.test"},
      {"https://mgmt.example.test:8443/path?q=1", "https://mgmt.example.test:8443"},
      {"http://user@mgmt.example.test", "http://mgmt.example.test"},
  };
  for (auto [configured, expected] : urls) {
    config.managementURL = configured;
    ASSERT_TRUE(init()) << configured;
    EXPECT_EQ(config.managementURL, expected);
  }
  EXPECT_EQ(config.saves, 0) << "the normalised URL is stored, not saved";
  EXPECT_EQ(agent->Management().userAgentHeader, "qzDA/1.0 (e2e/RELEASE_M80; DA/1.4.0-r1)");
  EXPECT_EQ(agent->Management().eType, "Dravik");
  ASSERT_TRUE(controller->ctx);
  EXPECT_FALSE(controller->ctx->Done());
}

TEST_F(AgentTest, UnparsableManagementURLFailsInitAfterSettingUp) {
  config.managementURL = "http://[bad";
  auto result = init();
  ASSERT_FALSE(result);
  // The text gets the scheme put before it and stays stored in that form although Init returns an
  // error.
  EXPECT_EQ(config.managementURL, "https://http://[bad");
}

TEST_F(AgentTest, ControllerStartFailureIsReportedAsInitFailed) {
  controller->initError = Error("device info unavailable");
  auto result = init();
  ASSERT_FALSE(result);
  // The caller gets the detailed cause, while the status file says only "Init failed".
  EXPECT_EQ(result.error().Message(), "device info unavailable");
  EXPECT_EQ(agent->State(), kConnecting);
  EXPECT_EQ(status().at("error").at("message"), "Init failed");
}

TEST_F(AgentTest, DisconnectEndsRunAndPublishesDisconnected) {
  ASSERT_TRUE(init());
  bool ran = false;
  // `ran` turns true only when Run ends without an exception, so the check below covers both its
  // end and its outcome.
  boost::asio::co_spawn(io, agent->Run("token"), [&](std::exception_ptr e) { ran = !e; });
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran);

  boost::asio::co_spawn(io, agent->Disconnect("Closing due to interrupt SIGNAL"), boost::asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(controller->ctx->Done()) << "the controller's requests end with the agent";
  // An upper limit, not a fixed delay: run_for returns as soon as the loop has no work left.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ran);
  EXPECT_EQ(agent->State(), kDisconnected);
  EXPECT_EQ(status().at("message"), "Reconnecting in 0 seconds");

  // Needed because the loop may have run out of work above; without it the second Disconnect would
  // not run and the check would prove nothing.
  io.restart();
  boost::asio::co_spawn(io, agent->Disconnect("again"), boost::asio::detached);  // changes nothing
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status().at("message"), "Reconnecting in 0 seconds");
}

TEST(AgtError, MessageStartsWithTheCodeName) {
  // Codes 400, 500 and 502 put their name before the detail, and with an empty detail the name
  // stands alone. For 301 and 429 the message is just the detail, which may be empty.
  const std::tuple<std::int16_t, const char*, const char*> cases[] = {
      {400, "Error while fetching serialNo", "Invalid Configuration...Error while fetching serialNo"},
      {500, "", "Internal Error..."},
      {502, "dial tcp: refused", "Connection Error...dial tcp: refused"},
      {301, "moved", "moved"},
      {429, "", ""},
  };
  for (auto [code, detail, message] : cases) {
    const Error e = newAgtError(code, detail);
    EXPECT_EQ(e.Message(), message);
    EXPECT_EQ(e.Code(), code);
    EXPECT_EQ(e.Kind(), ErrorKind::agent);
  }
}

}  // namespace
}  // namespace dravik::agent

// The agent's whole path, end to end: a real adapter against the controller
// simulator and a real session with the management-server simulator, all on
// loopback. The agent runs on an I/O thread of its own, as in the program;
// the test thread plays the server through the simulator's blocking waits.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/constants.hpp"
#include "common/http/client.hpp"
#include "e2e/e2e.hpp"
#include "sim/controller_sim.hpp"
#include "sim/mgmt_sim.hpp"
#include "system/system.hpp"
#include "tests/agent/fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/utils/nginx_store.hpp"
#include "utils/orbistra/server.hpp"

namespace dravik::e2e {

class E2ETestAccess {
 public:
  static void setTechdumpTiming(E2E& e2e, techdumpTiming timing) { e2e.techdumpTiming_ = timing; }
};

}  // namespace dravik::e2e

namespace dravik::agent {

class AgentTestAccess {
 public:
  static sessionTiming& timing(Agent& agent) { return agent.timing_; }
  static std::size_t handlers(Agent& agent) { return agent.handlers_.Count(); }
};

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using sim::MsgTypeIs;

constexpr auto kWait = 10s;

json::object parse(const std::string& text) { return json::parse(text).as_object(); }

class SessionE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dataDir / "certs");
    ASSERT_TRUE(controller.RunInBackground());
    ASSERT_TRUE(server.Start());
    config.managementURL = server.URL();
  }

  void TearDown() override {
    if (runner.joinable()) {
      if (runEnded.wait_for(0s) != std::future_status::ready) stopAgent();
      runEnded.wait_for(kWait);
      io.stop();
      runner.join();
    }
    server.Stop();
    controller.Stop();
  }

  // Builds the agent and its adapter as the program does, with the session's
  // clock shortened, and runs one connection on the agent's own thread.
  // `readDeadline` is short so that a lost pong is seen quickly; a test
  // that sends a message the agent takes long to read gives it more. With
  // `dropAfterRun` the agent is destroyed as soon as Run returns, as the
  // supervision loop does, and the handlers still counted then are kept.
  void startAgent(std::chrono::steady_clock::duration readDeadline = 1s, bool dropAfterRun = false) {
    auto system = std::make_shared<system::System>();
    const std::string certsDir = (dataDir / "certs").string();
    auto transfers = std::make_shared<orbistra::Server>(orbistra::TransferTLSContext(certsDir));
    agent = std::make_shared<Agent>(io.get_executor(), dataDir.string(), certsDir, system, transfers);
    auto& timing = AgentTestAccess::timing(*agent);
    timing.pingPeriod = 200ms;
    timing.readDeadline = readDeadline;
    timing.unclaimExitDelay = 1s;  // the pause is kept in whole seconds
    timing.backoffSecond = 10ms;
    auto adapter = std::make_shared<e2e::E2E>(controller.URL(), config.managementURL,
                                              std::map<std::string, std::string>{}, system);
    e2e::E2ETestAccess::setTechdumpTiming(*adapter, {.poll = 20ms, .limit = 5s});
    std::promise<bool> initialised;
    auto initDone = initialised.get_future();
    asio::co_spawn(
        io,
        [this, adapter, &initialised, dropAfterRun]() -> asio::awaitable<void> {
          auto init = co_await agent->Init(config, adapter);
          initialised.set_value(static_cast<bool>(init));
          if (init) co_await agent->Run("");
          if (dropAfterRun) {
            handlersAfterRun = AgentTestAccess::handlers(*agent);
            agent.reset();
          }
        },
        [this](std::exception_ptr) { runDone.set_value(); });
    runner = std::thread([this] { io.run(); });
    ASSERT_EQ(initDone.wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(initDone.get());
  }

  // What the signal watcher does.
  void stopAgent() {
    asio::co_spawn(io, agent->Disconnect("Closing due to interrupt SIGNAL"), [](std::exception_ptr) {});
  }

  bool waitState(std::uint8_t state) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (agent->State() != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Registration, acknowledgement and claim, as the server leads them.
  std::shared_ptr<sim::MgmtSession> claimedSession() {
    auto session = server.WaitSession(kWait);
    if (!session) return nullptr;
    if (!session->WaitMessage(MsgTypeIs(100), kWait)) return nullptr;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    session->Send(R"({"msgType":400,"qzsTime":)" + std::to_string(now) + "}");
    if (!waitState(kWaitingForApproval)) return nullptr;
    session->Send(R"({"msgType":108,"accountId":"acct-1"})");
    if (!session->WaitMessage(MsgTypeIs(408), kWait)) return nullptr;
    return session;
  }

  std::string controllerAnswer(const std::string& path) {
    asio::io_context fetchIO;
    std::string body;
    asio::co_spawn(
        fetchIO,
        [&]() -> asio::awaitable<void> {
          http::Client client;
          http::Request request{"GET", controller.URL() + path, {}, {}};
          auto response = co_await client.Do(nullptr, std::move(request));
          if (response) body = response->body;
        },
        [](std::exception_ptr) {});
    fetchIO.run_for(kWait);
    return body;
  }

  dravik::testing::TempDir tempDir{"dravik-session-"};
  const fs::path dataDir = tempDir.Path();
  testing::FakeConfig config;
  sim::ControllerSim controller;
  sim::MgmtSim server;
  asio::io_context io;
  std::shared_ptr<Agent> agent;
  std::optional<std::size_t> handlersAfterRun;
  std::promise<void> runDone;
  std::shared_future<void> runEnded = runDone.get_future().share();
  std::thread runner;
};

TEST_F(SessionE2ETest, RegistersIsClaimedRelaysCallsAndEvents) {
  startAgent();
  auto session = server.WaitSession(kWait);
  ASSERT_TRUE(session);
  const auto discovery = server.DiscoveryRequests();
  ASSERT_EQ(discovery.size(), 1u);
  EXPECT_EQ(discovery[0].Header("User-Agent"), agent->Management().userAgentHeader);
  EXPECT_NE(session->Upgrade().target.find("?SRV=mgmtsim-1&type=Dravik&serialNo="), std::string::npos)
      << session->Upgrade().target;

  auto registration = session->WaitMessage(MsgTypeIs(100), kWait);
  ASSERT_TRUE(registration);
  const auto reg = parse(registration->text);
  EXPECT_EQ(reg.at("type").as_string(), "Dravik");
  EXPECT_EQ(reg.at("mode").as_string(), "e2e");
  EXPECT_EQ(reg.at("serialNo").as_string(), agent->Management().serialNo);
  EXPECT_TRUE(reg.at("opts").as_object().contains("e2e"));
  EXPECT_EQ(agent->State(), kConnectingOpen);

  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  session->Send(R"({"msgType":400,"qzsTime":)" + std::to_string(now) + "}");
  ASSERT_TRUE(waitState(kWaitingForApproval));
  session->Send(R"({"msgType":108,"accountId":"acct-1"})");
  auto claimed = session->WaitMessage(MsgTypeIs(408), kWait);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->text, R"({"msgType":408})");
  ASSERT_TRUE(waitState(kConnected));

  // An RPC: the controller's answer comes back byte for byte.
  session->Send(R"({"msgType":151,"data":{"url":"/api/v2/getTopology","method":"get","id":7}})");
  auto rpc = session->WaitMessage(MsgTypeIs(451), kWait);
  ASSERT_TRUE(rpc);
  const std::string topology = controllerAnswer("/api/v2/getTopology");
  ASSERT_FALSE(topology.empty());
  EXPECT_EQ(rpc->text, R"({"msgType":451,"data":{"result":{"message":)" + topology +
                           R"(,"status":200},"id":7,"url":"/api/v2/getTopology"}})");

  // A node going down on the controller reaches the server as a device event.
  const auto mesh = controller.Topology();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (controller.Listeners(sim::Stream::statusChanges) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(controller.SetNodeStatus(mesh.Nodes().back().mac, 1));
  // The node's links go down too; their events come on the same stream.
  auto event = session->WaitMessage(
      [](const sim::ReceivedMessage& m) {
        return sim::MsgTypeOf(m.text) == 699u && m.text.find("STATUS_DOWN") != std::string::npos;
      },
      kWait);
  ASSERT_TRUE(event);
  const auto down = parse(event->text);
  EXPECT_EQ(down.at("eId").as_string(), "STATUS_DOWN");
  std::string upper = mesh.Nodes().back().mac;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(down.at("deviceInfo").at("mac").as_string(), upper);

  // A bulk API request with a template.
  session->Send(
      R"({"msgType":150,"data":{"id":"b1","apis":{"topo":{"uri":"/api/v2/getTopology","method":"GET","properties":{"name":1}}}}})");
  auto bulk = session->WaitMessage(MsgTypeIs(450), kWait);
  ASSERT_TRUE(bulk);
  EXPECT_NE(bulk->text.find(R"("topo":{"name":)"), std::string::npos) << bulk->text;

  // On-demand stats: the tables of the online nodes, about a second later.
  session->Send(R"({"msgType":104,"stats":[{"fields":["status_dump.version"],"tables":{"link_stats":[]}}]})");
  auto stats = session->WaitMessage(MsgTypeIs(404), kWait);
  ASSERT_TRUE(stats);
  const auto report = parse(stats->text);
  EXPECT_FALSE(report.contains("eTime"));
  EXPECT_EQ(report.at("stats").at("eType").as_string(), "Dravik");
  EXPECT_FALSE(report.at("stats").at("devices_tables").as_array().empty()) << stats->text;

  // A signal: the server sees the agent's close, and the run ends.
  stopAgent();
  auto end = session->WaitEnd(kWait);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->agentClose);
  EXPECT_EQ(end->agentClose->code, 1001);
  EXPECT_EQ(end->agentClose->reason, "Closing due to interrupt SIGNAL");
  EXPECT_EQ(runEnded.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(agent->State(), kDisconnected);
  EXPECT_EQ(config.vantrelId, "acct-1");
}

TEST_F(SessionE2ETest, BadMessagesAreDroppedAndTheSessionGoesOn) {
  // No pong can arrive inside a frame, and reading a 17 MiB frame under an
  // emulator on a busy machine can take longer than a second.
  startAgent(10s);
  auto session = claimedSession();
  ASSERT_TRUE(session);
  session->Send("not json at all");
  session->Send(R"({"msgType":"151"})");
  session->Send(R"({"msgType":999,"data":{"x":1}})");
  // Above the 16 MiB limit: read to its end and dropped.
  session->Send(R"({"msgType":151,"data":")" + std::string(17 * 1024 * 1024, 'a') + R"("})");
  session->Send(R"({"msgType":151,"data":{"url":"/api/v2/getTopology","method":"get","id":9}})");
  auto rpc = session->WaitMessage(MsgTypeIs(451), kWait);
  ASSERT_TRUE(rpc);
  EXPECT_NE(rpc->text.find(R"("id":9)"), std::string::npos);
  EXPECT_FALSE(session->End());
  EXPECT_EQ(agent->State(), kConnected);
}

TEST_F(SessionE2ETest, UnclaimClosePausesBeforeTheNextConnection) {
  startAgent();
  auto session = claimedSession();
  ASSERT_TRUE(session);
  const auto closed = std::chrono::steady_clock::now();
  session->Close(4000, "SRV_DEVICE_UNCLAIM");
  auto end = session->WaitEnd(kWait);
  ASSERT_TRUE(end);
  ASSERT_EQ(runEnded.wait_for(kWait), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 1s) << "the shortened 60-second pause";
  EXPECT_EQ(agent->State(), kDisconnected);
}

TEST_F(SessionE2ETest, AServerThatStopsAnsweringPingsLosesTheSession) {
  startAgent();
  auto session = claimedSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->WaitPings(2, kWait));
  session->StopAnsweringPings();
  // The server learns why: the agent closes with 1001 "Ping loss".
  const auto end = session->WaitEnd(kWait);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->agentClose);
  EXPECT_EQ(end->agentClose->code, 1001);
  EXPECT_EQ(end->agentClose->reason, "Ping loss");
  EXPECT_EQ(runEnded.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(agent->State(), kDisconnected);
  const auto pings = session->Pings();
  ASSERT_GE(pings.size(), 2u);
  EXPECT_EQ(pings[0].payload, "0");
  EXPECT_EQ(pings[1].payload, "1");
}

TEST_F(SessionE2ETest, HandlersStillWaitingForTheControllerEndBeforeRunReturns) {
  // A path of its own: registration asks the controller too.
  constexpr const char* kHungPath = "/api/v2/getNodeConfig";
  controller.ScriptPath(kHungPath, sim::Fault::hang());
  startAgent(10s, true);
  auto session = claimedSession();
  ASSERT_TRUE(session);
  for (int id = 1; id <= 40; ++id)
    session->Send(R"({"msgType":151,"data":{"url":")" + std::string(kHungPath) + R"(","method":"get","id":)" +
                  std::to_string(id) + "}}");
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (controller.RequestCount(kHungPath) < kMaxManagedHandlers && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(controller.RequestCount(kHungPath), kMaxManagedHandlers);

  stopAgent();
  ASSERT_EQ(runEnded.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(handlersAfterRun);
  EXPECT_EQ(*handlersAfterRun, 0u) << "a handler outlived Run, and with it the agent";
  // Anything still holding the dropped agent would run now (and fail under
  // AddressSanitizer).
  std::this_thread::sleep_for(300ms);
}

TEST_F(SessionE2ETest, NodeTechDumpReachesTheStoreAndIsAnswered) {
  if (system::System().GetDeployment() != "onboard") GTEST_SKIP() << "the controller's files are local on onboard only";
  dravik::testing::NginxStore store(dataDir / "nginx");
  std::ofstream(dataDir / "certs" / "store-ca.pem") << store.CACertificate();
  startAgent();
  auto session = claimedSession();
  ASSERT_TRUE(session);

  std::string mac;
  const auto mesh = controller.Topology();
  for (const auto& node : mesh.Nodes())
    if (node.Online()) mac = node.mac;
  ASSERT_FALSE(mac.empty());
  std::string upper = mac;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const auto request = [&](const std::string& url) {
    return R"({"msgType":113,"device":{"deviceName":"node","mac":")" + upper + R"("},"url":")" + url +
           R"(","filename":"node.tgz","contentType":""})";
  };
  session->Send(request(store.SecureURL("/store/dumps/node.tgz?signature=abc")));
  auto done = session->WaitMessage(MsgTypeIs(413), kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text,
            R"({"msgType":413,"filename":"node.tgz","device":{"deviceName":"node","mac":")" + mac + R"("}})");
  std::ifstream stored(store.Root() / "store" / "dumps" / "node.tgz", std::ios::binary);
  std::string head(2, '\0');
  stored.read(head.data(), 2);
  EXPECT_EQ(head, "\x1f\x8b") << "the controller's gzip archive, byte for byte";
  EXPECT_TRUE(fs::is_empty(controller.FieldDiagDir())) << "the local copy is deleted before the reply";

  session->Send(request(store.URL("/forbidden")));
  auto refused = session->WaitMessage(MsgTypeIs(713), kWait);
  ASSERT_TRUE(refused);
  const auto failure = parse(refused->text);
  EXPECT_EQ(failure.at("code").as_string(), "InternalError");
  EXPECT_EQ(failure.at("message").as_string(), "Uploading File, bad Status: 403, body:forbidden\n");
  EXPECT_FALSE(failure.contains("url"));
  EXPECT_TRUE(fs::is_empty(controller.FieldDiagDir()));
}

}  // namespace
}  // namespace dravik::agent

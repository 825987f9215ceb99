// The agent's local resources over the management session, end to end: the
// management-server simulator sends RPC requests for "/agent/" paths to a
// real agent and adapter, which run stand-in host programs and change a real
// configuration file. The agent runs on an I/O thread of its own, as in the
// program.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/constants.hpp"
#include "config/config.hpp"
#include "e2e/e2e.hpp"
#include "sim/controller_sim.hpp"
#include "sim/mgmt_sim.hpp"
#include "system/system.hpp"
#include "utils/orbistra/server.hpp"

namespace dravik::agent {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using sim::MsgTypeIs;

constexpr auto kWait = 10s;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class AgentAPIE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("dravik-agent-api-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "certs");
    fs::create_directories(dir / "sbin");
    ASSERT_TRUE(controller.RunInBackground());
    ASSERT_TRUE(server.Start());
    std::ofstream(dir / "agent.yml") << "management:\n  url: " << server.URL() << "\n";
    ASSERT_TRUE(configuration.LoadConfig((dir / "agent.yml").string()));
  }

  void TearDown() override {
    if (runner.joinable()) {
      asio::co_spawn(io, agent->Disconnect("Closing due to interrupt SIGNAL"), [](std::exception_ptr) {});
      runEnded.wait_for(kWait);
      io.stop();
      runner.join();
    }
    server.Stop();
    controller.Stop();
    fs::remove_all(dir);
  }

  void program(const std::string& name, const std::string& script) {
    const fs::path path = dir / "sbin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path, fs::perms(0755));
  }

  // The agent and its adapter built as the program builds them, with the
  // host programs in the test's folder; runs until claimed.
  std::shared_ptr<sim::MgmtSession> claimedAgent() {
    auto system = std::make_shared<system::System>();
    const std::string certsDir = (dir / "certs").string();
    auto transfers = std::make_shared<orbistra::Server>(orbistra::TransferTLSContext(certsDir));
    agent = std::make_shared<Agent>(io.get_executor(), dir.string(), certsDir, system, transfers);
    system::hostProgramsSettings programs;
    programs.onboardProgramDir = (dir / "sbin").string();
    programs.serviceControl = (dir / "sbin" / "sv").string();
    auto adapter = std::make_shared<e2e::E2E>(controller.URL(), server.URL(), std::map<std::string, std::string>{},
                                              system, programs, &configuration);
    asio::co_spawn(
        io,
        [this, adapter]() -> asio::awaitable<void> {
          if (co_await agent->Init(configuration, adapter)) co_await agent->Run("");
        },
        [this](std::exception_ptr) { runDone.set_value(); });
    runner = std::thread([this] { io.run(); });

    auto session = server.WaitSession(kWait);
    if (!session || !session->WaitMessage(MsgTypeIs(100), kWait)) return nullptr;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    session->Send(R"({"msgType":400,"qzsTime":)" + std::to_string(now) + "}");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (agent->State() != kWaitingForApproval && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    session->Send(R"({"msgType":108,"accountId":"acct-1"})");
    if (!session->WaitMessage(MsgTypeIs(408), kWait)) return nullptr;
    return session;
  }

  // The RPC response of one request, sent with `id`.
  static std::string rpc(sim::MgmtSession& session, int id, const std::string& url, const std::string& method,
                         const std::string& data = "") {
    std::string request = R"({"msgType":151,"data":{"url":")" + url + R"(","method":")" + method + "\"";
    if (!data.empty()) request += ",\"data\":" + data;
    request += ",\"id\":" + std::to_string(id) + "}}";
    session.Send(request);
    const std::string tag = "\"id\":" + std::to_string(id) + ",";
    auto reply = session.WaitMessage(
        [&](const sim::ReceivedMessage& m) {
          return sim::MsgTypeOf(m.text) == 451u && m.text.find(tag) != std::string::npos;
        },
        kWait);
    return reply ? reply->text : "";
  }

  fs::path dir;
  config::Configuration configuration;
  sim::ControllerSim controller;
  sim::MgmtSim server;
  asio::io_context io;
  std::shared_ptr<Agent> agent;
  std::promise<void> runDone;
  std::shared_future<void> runEnded = runDone.get_future().share();
  std::thread runner;
};

TEST_F(AgentAPIE2ETest, ServerManagesTheOnboardHostThroughAgentResources) {
  program("internal_monitor_sys_process", R"(echo '{"e2e_controller":"run"}')");
  program("sv", R"([ "$1 $2" = "restart e2e_controller" ] || exit 1)");
  auto session = claimedAgent();
  ASSERT_TRUE(session);

  EXPECT_EQ(rpc(*session, 1, "/agent/sys/processStatus", "GET"),
            R"({"msgType":451,"data":{"result":{"message":{"success":true,"message":{"e2e_controller":"run"}},)"
            R"("status":200},"id":1,"url":"/agent/sys/processStatus"}})");
  EXPECT_EQ(rpc(*session, 2, "/agent/e2e/restart", "POST", R"(["e2e_controller"])"),
            R"({"msgType":451,"data":{"result":{"message":{"success":true,"message":null},"status":200},)"
            R"("id":2,"url":"/agent/e2e/restart"}})");

  // The level set by the server is in the file and comes back.
  EXPECT_EQ(rpc(*session, 3, "/agent/sys/logLevel", "PUT", R"({"level":"DEBUG"})"),
            R"({"msgType":451,"data":{"result":{"status":200},"id":3,"url":"/agent/sys/logLevel"}})");
  EXPECT_NE(readFile(dir / "agent.yml").find("level: DEBUG"), std::string::npos);
  EXPECT_EQ(rpc(*session, 4, "/agent/sys/logLevel?x=1", "GET"),
            R"({"msgType":451,"data":{"result":{"message":{"level":"DEBUG"},"status":200},"id":4,)"
            R"("url":"/agent/sys/logLevel?x=1"}})");

  const auto info = json::parse(rpc(*session, 5, "/agent/sys/systemInfo", "GET")).as_object();
  EXPECT_TRUE(info.at("data").at("result").at("message").at("time").as_object().contains("tz"));

  // Refused and unknown resources answer with the server error; the session
  // goes on.
  int id = 6;
  for (const char* url : {"/agent/sys/sshSettings", "/agent/sys/nothing"}) {
    EXPECT_EQ(rpc(*session, id, url, "get"),
              std::string(R"({"msgType":451,"data":{"result":{"status":0},"error":{"code":-32000,)") +
                  R"("Message":"Server error"},"id":)" + std::to_string(id) + R"(,"url":")" + url + "\"}}");
    ++id;
  }
  EXPECT_EQ(agent->State(), kConnected);
}

}  // namespace
}  // namespace dravik::agent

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
#include <set>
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
#include "system/ssh.hpp"
#include "system/system.hpp"
#include "tests/support/ssh/docker_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/utils/nginx_store.hpp"
#include "utils/orbistra/server.hpp"

namespace dravik::agent {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using sim::MsgTypeIs;

// The limit of each single wait, not of a whole test: claiming an agent passes through several of
// them in turn.
constexpr auto kWait = 10s;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Holds both simulators, the configuration and the agent with its I/O thread. The test body runs
// on the gtest thread and reaches the agent mainly through the simulated server's session. SetUp
// only prepares files and simulators; the agent starts when a test calls claimedAgent.
class AgentAPIE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "certs");
    fs::create_directories(dir / "sbin");
    ASSERT_TRUE(controller.RunInBackground());
    ASSERT_TRUE(server.Start());
    // Written after Start, since the file needs the URL of the running server. The unnamed stream
    // is closed at the end of this statement, so LoadConfig reads a complete file.
    std::ofstream(dir / "agent.yml") << "management:\n  url: " << server.URL() << "\n";
    ASSERT_TRUE(configuration.LoadConfig((dir / "agent.yml").string()));
  }

  // The order matters: the agent is asked to disconnect on its own I/O thread, its Run gets time
  // to end, and only then is the loop stopped and the thread joined. The simulators go last, so
  // the agent can still talk to them while it closes.
  void TearDown() override {
    // Not joinable when the test ended before an agent was started; then there is nothing to
    // disconnect.
    if (runner.joinable()) {
      asio::co_spawn(io, agent->Disconnect("Closing due to interrupt SIGNAL"), [](std::exception_ptr) {});
      runEnded.wait_for(kWait);
      // After a clean end this changes nothing that matters; after a timed-out wait it is what
      // lets io.run() return, without which the join would hang.
      io.stop();
      runner.join();
    }
    server.Stop();
    controller.Stop();
  }

  // Puts a shell script into the test's sbin folder. The mode 0755 is needed because a file made
  // by ofstream has no execute bit.
  void program(const std::string& name, const std::string& script) {
    const fs::path path = dir / "sbin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path, fs::perms(0755));
  }

  // The agent and its adapter built as the program builds them, with the
  // host programs in the test's folder; runs until claimed.
  std::shared_ptr<sim::MgmtSession> claimedAgent() {
    system::hostProgramsSettings programs;
    programs.onboardProgramDir = (dir / "sbin").string();
    programs.serviceControl = (dir / "sbin" / "sv").string();
    return claimedAgent(std::make_shared<system::System>(), programs);
  }
  // The same with `system` and `programs`, the docker host from `dockerHost`
  // when set.
  std::shared_ptr<sim::MgmtSession> claimedAgent(std::shared_ptr<system::System> system,
                                                 const system::hostProgramsSettings& programs,
                                                 e2e::DockerHostFactory dockerHost = {}) {
    const std::string certsDir = (dir / "certs").string();
    // One transfer server is shared by the agent and the adapter, as both constructors below take
    // the same pointer.
    auto transfers = std::make_shared<orbistra::Server>(orbistra::TransferTLSContext(certsDir));
    agent = std::make_shared<Agent>(io.get_executor(), dir.string(), certsDir, system, transfers);
    auto adapter = std::make_shared<e2e::E2E>(controller.URL(), server.URL(), std::map<std::string, std::string>{},
                                              system, programs, &configuration, transfers);
    if (dockerHost) adapter->SetDockerHostFactory(std::move(dockerHost));
    // Run starts only when Init succeeded. The completion handler runs after either outcome, and
    // also after an exception, so TearDown's wait on runEnded ends early even for an agent that
    // never came up.
    asio::co_spawn(
        io,
        [this, adapter]() -> asio::awaitable<void> {
          if (co_await agent->Init(configuration, adapter)) co_await agent->Run("");
        },
        [this](std::exception_ptr) { runDone.set_value(); });
    // Started after co_spawn, because io.run() returns at once when the context has no work.
    runner = std::thread([this] { io.run(); });

    auto session = server.WaitSession(kWait);
    // The claiming exchange goes in lockstep: the agent's 100 is awaited, 400 is sent with the
    // current Unix time in seconds, then 108, and the agent's 408 completes it. A missing step
    // gives nullptr, which the tests turn into a fatal failure.
    if (!session || !session->WaitMessage(MsgTypeIs(100), kWait)) return nullptr;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    session->Send(R"({"msgType":400,"qzsTime":)" + std::to_string(now) + "}");
    // The state is polled because the exchange has no message to wait for at this point. If the
    // deadline passes, 108 is sent all the same and the wait for 408 decides the result.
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
    // `data` is pasted in as raw JSON, so callers pass an object or array text, not a plain
    // string. When it is empty the key is left out altogether.
    std::string request = R"({"msgType":151,"data":{"url":")" + url + R"(","method":")" + method + "\"";
    if (!data.empty()) request += ",\"data\":" + data;
    request += ",\"id\":" + std::to_string(id) + "}}";
    session.Send(request);
    // The trailing comma keeps ids apart: the tag of id 10 does not match a reply with id 101.
    // This relies on the id not being the last key of its object.
    const std::string tag = "\"id\":" + std::to_string(id) + ",";
    auto reply = session.WaitMessage(
        [&](const sim::ReceivedMessage& m) {
          return sim::MsgTypeOf(m.text) == 451u && m.text.find(tag) != std::string::npos;
        },
        kWait);
    // A timeout gives an empty string, so that a comparison in the test fails with a readable
    // message instead of a null dereference.
    return reply ? reply->text : "";
  }

  // Declared before `dir`, which is initialised from it, and destroyed after the members below, so
  // the folder outlives the agent that writes to it.
  dravik::testing::TempDir tempDir{"dravik-agent-api-"};
  const fs::path dir = tempDir.Path();
  config::Configuration configuration;
  sim::ControllerSim controller;
  sim::MgmtSim server;
  asio::io_context io;
  std::shared_ptr<Agent> agent;
  // A promise can be set only once, so a test can start one agent through claimedAgent and no
  // more.
  std::promise<void> runDone;
  std::shared_future<void> runEnded = runDone.get_future().share();
  std::thread runner;
};

TEST_F(AgentAPIE2ETest, ServerManagesTheOnboardHostThroughAgentResources) {
  program("internal_monitor_sys_process", R"(echo '{"e2e_controller":"run"}')");
  program("sv", R"([ "$1 $2" = "restart e2e_controller" ] || exit 1)");
  auto session = claimedAgent();
  ASSERT_TRUE(session);

  // Replies are compared as whole texts, which makes the order of the keys part of the check. In
  // these replies "message" stands before "status", and is absent when the resource has nothing to
  // return.
  EXPECT_EQ(rpc(*session, 1, "/agent/sys/processStatus", "GET"),
            R"({"msgType":451,"data":{"result":{"message":{"success":true,"message":{"e2e_controller":"run"}},)"
            R"("status":200},"id":1,"url":"/agent/sys/processStatus"}})");
  EXPECT_EQ(rpc(*session, 2, "/agent/e2e/restart", "POST", R"(["e2e_controller"])"),
            R"({"msgType":451,"data":{"result":{"message":{"success":true,"message":null},"status":200},)"
            R"("id":2,"url":"/agent/e2e/restart"}})");

  // The level set by the server is in the file and comes back.
  EXPECT_EQ(rpc(*session, 3, "/agent/sys/logLevel", "PUT", R"({"level":"DEBUG"})"),
            R"({"msgType":451,"data":{"result":{"status":200},"id":3,"url":"/agent/sys/logLevel"}})");
  // Checks the file on disk apart from the reply; the GET that follows could be answered from
  // memory.
  EXPECT_NE(readFile(dir / "agent.yml").find("level: DEBUG"), std::string::npos);
  // The query does not hinder finding the resource, and the reply returns the URL with the query
  // still on it.
  EXPECT_EQ(rpc(*session, 4, "/agent/sys/logLevel?x=1", "GET"),
            R"({"msgType":451,"data":{"result":{"message":{"level":"DEBUG"},"status":200},"id":4,)"
            R"("url":"/agent/sys/logLevel?x=1"}})");

  // The contents depend on the machine and the moment, so only the presence of the time zone is
  // checked.
  const auto info = json::parse(rpc(*session, 5, "/agent/sys/systemInfo", "GET")).as_object();
  EXPECT_TRUE(info.at("data").at("result").at("message").at("time").as_object().contains("tz"));

  // Refused and unknown resources answer with the server error; the session
  // goes on.
  int id = 6;
  for (const char* url : {"/agent/sys/sshSettings", "/agent/sys/nothing"}) {
    // A failure is reported beside the result: "status" is 0 and a separate "error" object carries
    // the code. The id and the URL are still returned, which lets the server match the failure to
    // its request.
    EXPECT_EQ(rpc(*session, id, url, "get"),
              std::string(R"({"msgType":451,"data":{"result":{"status":0},"error":{"code":-32000,)") +
                  R"("Message":"Server error"},"id":)" + std::to_string(id) + R"(,"url":")" + url + "\"}}");
    ++id;
  }
  EXPECT_EQ(agent->State(), kConnected);
}

// The host services with the deployment a test chooses.
struct DeploymentSystem : system::System {
  // In the initialiser, the name inside the parentheses is the parameter, which hides the member
  // of the same name. The facts file goes on to the base class, whose other methods stay the real
  // ones.
  DeploymentSystem(std::string deployment, fs::path factsFile)
      : System(std::move(factsFile)), deployment(std::move(deployment)) {}
  std::string GetDeployment() const override { return deployment; }
  std::string deployment;
};

// Every agent resource over RPC on each deployment: the onboard one runs the
// stand-in programs locally, the external one on a real sshd docker host;
// files move to and from a real nginx store.
class EveryResourceE2ETest : public AgentAPIE2ETest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Converted to a string because the parameter is a const char*, for which == would compare
  // pointers and not text.
  bool onboard() const { return std::string(GetParam()) == "onboard"; }

  // The base runs first, since it creates the folders used here. The two branches then fill the
  // same `programs`: local paths for the onboard deployment, the settings of the test's docker
  // host for the external one.
  void SetUp() override {
    AgentAPIE2ETest::SetUp();
    store = std::make_unique<dravik::testing::NginxStore>(dir / "nginx");
    // The two archives are what the restore and upgrade requests of the test name as their
    // download URLs.
    std::ofstream(store->Root() / "store" / "backup.tar.gz") << "backup";
    std::ofstream(store->Root() / "store" / "P.tar.gz") << "package";
    if (onboard()) {
      programs.onboardProgramDir = (dir / "sbin").string();
      programs.serviceControl = (dir / "sbin" / "sv").string();
      programs.onboardWorkDir = (dir / "work").string();
      // `env` runs the command that follows it, so commands with this prefix work without raised
      // privileges.
      programs.privilegePrefix = "env";
      fs::create_directories(dir / "work");
    } else {
      host = std::make_unique<sshtest::TestDockerHost>();
      programs = host->Settings();
      programs.dockerHostWorkDir = host->Scratch();
    }
    // The host's facts with the management address the external agent
    // registers with.
    facts = dir / "facts.json";
    std::ofstream(facts) << R"({"network":{"eth0":{"ipv4":{"address":"10.0.0.2","gateway":"10.0.0.1","suffix":24}}},)"
                         << R"("docker_gwbridge":{"ip":"127.0.0.1"},"version":{"ova":"2.1.0","patch":"p7"}})";
  }

  // Both folders can be opened by the test process itself: it writes the log files there and later
  // looks there for leftover archives. Valid only after SetUp has filled `programs`.
  const std::string& workDir() const { return onboard() ? programs.onboardWorkDir : programs.dockerHostWorkDir; }

  // A stand-in host program of the deployment's tooling.
  void hostProgram(const std::string& name, const std::string& script) {
    if (onboard()) {
      program(name, script);
    } else {
      host->AddProgram(name, script);
    }
  }

  // A program that leaves `file` in the working directory and names it as
  // the deployment's tooling does.
  void producingProgram(const std::string& name, const std::string& file) {
    // For "b.tgz" the onboard script reports the full path under the working directory, the
    // external one just "b.tgz". The plain line printed ahead of the JSON means that the output as
    // a whole is not one JSON text.
    const std::string path = workDir() + "/" + file;
    const std::string named = onboard() ? path : file;
    hostProgram(name, "echo '" + name + "' > '" + path + "'\necho 'working'\n" +
                          R"(echo '{"message":{"status":0,"filename":")" + named + R"(","msg":"done"}}')");
  }

  std::shared_ptr<sim::MgmtSession> start() {
    auto system = std::make_shared<DeploymentSystem>(GetParam(), facts);
    e2e::DockerHostFactory dockerHost;
    if (!onboard()) {
      // Left empty for the onboard deployment, so the adapter keeps the factory it came with. The
      // lambda uses fixture members from the I/O thread, which TearDown joins before they are
      // destroyed.
      dockerHost = [this] { return system::NewDockerHost(host->Settings(), facts.string()); };
    }
    return claimedAgent(system, programs, dockerHost);
  }

  system::hostProgramsSettings programs;
  std::unique_ptr<sshtest::TestDockerHost> host;
  std::unique_ptr<dravik::testing::NginxStore> store;
  fs::path facts;
};

// The requests run in order over one session, then the notifications of the background work are
// collected, and last the leftovers are checked. The programs must be in place before start(), and
// the final state shows that no refusal ended the session.
TEST_P(EveryResourceE2ETest, EveryResourceAnswersOnTheDeploymentsItServes) {
  hostProgram("internal_sys_route_settings", R"(echo '{"routes":[]}')");
  hostProgram("sv", "exit 0");
  hostProgram("internal_restart_e2e_service", "exit 0");
  hostProgram("internal_reset_e2e_cfg", "exit 0");
  hostProgram("internal_sys_operations", R"(echo '{"done":true}')");
  hostProgram("internal_ntp_settings", R"(echo '{"servers":["pool"]}')");
  hostProgram("internal_ssh_access_settings", "echo enabled");
  hostProgram("internal_monitor_sys_process", R"(echo '{"e2e_controller":"run"}')");
  hostProgram("internal_update_sys_network_settings", "exit 0");
  hostProgram("internal_restore_sys_config", "exit 0");
  hostProgram("internal_upgrade_sys_package", "exit 0");
  producingProgram("internal_backup_sys_config", "b.tgz");
  producingProgram("internal_download_sys_techdump", "t.tgz");
  // The status requests return the contents of these two files, so the words here are the messages
  // expected from them.
  std::ofstream(workDir() + "/r.log") << "restored";
  std::ofstream(workDir() + "/u.log") << "upgraded";
  auto session = start();
  ASSERT_TRUE(session);

  // "op" and "f.tgz" come back in the upload notification, where they are checked again.
  const std::string upload = R"({"url":")" + store->URL("/store/up") + R"(","filename":"f.tgz","operation":"op"})";
  const std::string restore = R"({"filename":"backup.tar.gz","url":")" + store->URL("/store/backup.tar.gz") + "\"}";
  const std::string upgrade = R"({"filename":"P.tar.gz","url":")" + store->URL("/store/P.tar.gz") + "\"}";
  struct Row {
    std::string method;
    std::string url;
    std::string data;
    std::string onboard;   // in the reply's result; empty: refused
    std::string external;  // the same on the external deployment
  };
  // Order counts: the log level is read after the row that sets it. The restoreStatus row asks for
  // "../r.log" and expects the text of the r.log inside the working directory, so the leading path
  // must not lead out of it.
  const Row rows[] = {
      {"GET", "/agent/sys/routes", "", "", R"("message":{"routes":[]})"},
      {"post", "/agent/sys/routes", R"({"routes":[]})", "", R"("success":true)"},
      {"POST", "/agent/e2e/restart", R"(["e2e_controller"])", R"("success":true)", R"("success":true)"},
      {"PUT", "/agent/sys/logLevel", R"({"level":"DEBUG"})", R"("result":{"status":200})",
       R"("result":{"status":200})"},
      {"GET", "/agent/sys/logLevel", "", R"({"level":"DEBUG"})", R"({"level":"DEBUG"})"},
      {"POST", "/agent/sys/techdump", upload, "", R"("message":"Initiated successfully")"},
      {"POST", "/agent/sys/operations", R"({"cmdKey":"backupFtpSettings"})", R"({"done":true})", R"({"done":true})"},
      {"GET", "/agent/sys/systemInfo", "", R"("time":{"epoch":)", R"("time":{"epoch":)"},
      {"GET", "/agent/sys/ntpSettings", "", "", R"({"servers":["pool"]})"},
      {"GET", "/agent/sys/sshSettings", "", "", R"("message":"enabled\n")"},
      {"POST", "/agent/deviceImageSync", R"({"syncType":1,"imageList":[]})", R"("success":true)", R"("success":true)"},
      {"POST", "/agent/e2e/resetConfig", "", "", R"("success":true)"},
      {"POST", "/agent/sys/config/backup", upload, R"("message":"Initiated successfully")",
       R"("message":"Initiated successfully")"},
      {"GET", "/agent/sys/processStatus", "", R"({"e2e_controller":"run"})", R"({"e2e_controller":"run"})"},
      {"POST", "/agent/getDeviceUpgradeStatus", R"(["aa:bb:cc:dd:ee:ff"])", R"("status":200)", R"("status":200)"},
      {"POST", "/agent/sys/config/restoreStatus", R"({"filename":"../r.log"})", R"("message":"restored")",
       R"("message":"restored")"},
      {"POST", "/agent/sys/config/restoreRequest", restore, R"("message":"Dravik_restore_e2e_config.log")",
       R"("message":"backup-restore-)"},
      {"POST", "/agent/sys/updateNetworkSettings", R"({"ipv6":{}})", "", R"("success":true)"},
      {"POST", "/agent/sys/packages/upgradeStatus", R"({"filename":"u.log"})", "", R"("message":"upgraded")"},
      {"POST", "/agent/sys/packages/upgradeRequest", upgrade, "", R"("message":"P-package-)"},
  };
  int id = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.url);
    const std::string reply = rpc(*session, ++id, row.url, row.method, row.data);
    const std::string& expected = onboard() ? row.onboard : row.external;
    // An empty expectation means that this deployment must refuse the resource, not that the reply
    // goes unchecked.
    if (expected.empty()) {
      EXPECT_NE(reply.find(R"("error":{"code":-32000,"Message":"Server error"})"), std::string::npos) << reply;
    } else {
      // Expectations are fragments, and some stop before the closing quote: "P-package-" is
      // matched whatever the rest of the name is.
      EXPECT_NE(reply.find(expected), std::string::npos) << reply;
      EXPECT_NE(reply.find(R"("status":200)"), std::string::npos) << reply;
    }
  }

  // The background operations report once each.
  std::multiset<std::string> expected{"FILE_UPLOAD"};
  // Onboard, the techdump is refused, so the backup gives the one upload and the restore its
  // status. On the external deployment techdump and backup make two uploads, and the network
  // update adds the third notification.
  if (onboard()) {
    expected.insert("RESTORE_STATUS");
  } else {
    expected.insert({"FILE_UPLOAD", "SYSTEM_NETWORK_UPDATE"});
  }
  // A multiset, because the background operations may finish in any order and the same type can
  // occur twice.
  std::multiset<std::string> notified;
  // `from` moves past each message found; without it the wait would return the same one again.
  // After a message with index 7 the search goes on from 8. A timeout leaves the loop, and the
  // comparison below then shows what is missing.
  for (std::size_t from = 0; notified.size() < expected.size();) {
    auto message = session->WaitMessage(MsgTypeIs(650), kWait, from);
    if (!message) break;
    from = message->index + 1;
    const auto notification = json::parse(message->text).as_object();
    notified.insert(std::string(notification.at("type").as_string()));
    if (notification.at("type") == "FILE_UPLOAD") {
      EXPECT_EQ(json::serialize(notification.at("data")),
                R"({"operation":"op","filename":"f.tgz","success":true,"msg":""})");
    }
  }
  EXPECT_EQ(notified, expected);
  // Looked at only after the uploads have reported, since a transfer still under way needs its
  // file.
  EXPECT_FALSE(fs::exists(workDir() + "/b.tgz"));
  EXPECT_FALSE(fs::exists(workDir() + "/t.tgz"));
  EXPECT_EQ(agent->State(), kConnected);
}

// The last argument names the cases by their deployment, so a test name ends in "/onboard" or
// "/external" instead of "/0" or "/1".
INSTANTIATE_TEST_SUITE_P(Deployments, EveryResourceE2ETest, ::testing::Values("onboard", "external"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace dravik::agent

// System operations against stand-in host programs: local ones onboard, a
// real sshd docker host on the external deployment.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "system/ssh.hpp"
#include "tests/e2e/agent_api_fixture.hpp"
#include "tests/support/ssh/docker_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/orbistra/server.hpp"

namespace dravik::e2e::testing {

inline void writeFile(const std::string& path, const std::string& text,
                      std::filesystem::perms perms = std::filesystem::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, perms);
}

// Adapters with a file transfer service and an event queue for the
// notifications of background operations.
class SysOpsTest : public AgentAPITest {
 protected:
  void SetUp() override {
    AgentAPITest::SetUp();
    api.Respond([](const auto&) { return http::testing::RawAnswer(404, ""); });
  }
  // Starts `e2e` and gives it the fixture's event queue.
  void start(E2E& e2e) {
    static_cast<void>(http::testing::RunFor(io, e2e.Init(ctx)));
    ASSERT_TRUE(E2ETestAccess::setEventChannel(e2e, events));
  }
  // The texts queued on the event queue so far.
  std::vector<std::string> drain() {
    std::vector<std::string> texts;
    while (events->try_receive([&](boost::system::error_code, std::string text) { texts.push_back(text); })) {
    }
    return texts;
  }
  // Runs the loop until a notification is queued or `limit` passes.
  std::vector<std::string> notificationsWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> texts;
    while (texts.empty() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
      texts = drain();
    }
    return texts;
  }
  // The reply record of a resource answered 200.
  boost::json::object reply(E2E& e2e, const std::string& path, const std::string& body) {
    auto response = call(e2e, path, "POST", body);
    EXPECT_EQ(response.status, 200u) << path << " " << body;
    return response.status == 200 ? boost::json::parse(response.body).as_object() : boost::json::object();
  }

  std::shared_ptr<agent::EventQueue> events = std::make_shared<agent::EventQueue>(io.get_executor(), 50);
};

// The onboard deployment, its programs and working directory in `dir`.
class OnboardSysOpsTest : public SysOpsTest {
 protected:
  void SetUp() override {
    SysOpsTest::SetUp();
    settings.onboardProgramDir = dir.Path().string() + "/sbin";
    settings.onboardWorkDir = dir.Path().string() + "/work";
    // sudo is not installed here; env runs the program as it is named.
    settings.privilegePrefix = "env";
    std::filesystem::create_directories(settings.onboardProgramDir);
    std::filesystem::create_directories(settings.onboardWorkDir);
    e2e = std::make_unique<E2E>(api.URL(), "https://mgmt.example.test", std::map<std::string, std::string>{},
                                std::make_shared<DeploymentSystem>("onboard", dir.Path().string() + "/system.json"),
                                settings, nullptr, std::make_shared<orbistra::Server>(nullptr));
    start(*e2e);
  }
  boost::json::object reply(const std::string& path, const std::string& body) {
    return SysOpsTest::reply(*e2e, path, body);
  }

  dravik::testing::TempDir dir;
  system::hostProgramsSettings settings;
  std::unique_ptr<E2E> e2e;
};

// The external deployment, its docker host the fixture's sshd.
class ExternalSysOpsTest : public SysOpsTest {
 protected:
  std::unique_ptr<E2E> external(system::hostProgramsSettings settings) {
    auto e2e = std::make_unique<E2E>(api.URL(), "https://mgmt.example.test", std::map<std::string, std::string>{},
                                     std::make_shared<DeploymentSystem>("external", host.FactsFile()), settings,
                                     nullptr, std::make_shared<orbistra::Server>(nullptr));
    e2e->SetDockerHostFactory([this] { return system::NewDockerHost(host.Settings(), host.FactsFile()); });
    start(*e2e);
    return e2e;
  }
  sshtest::TestDockerHost host;
  dravik::testing::TempDir work;
};

}  // namespace dravik::e2e::testing

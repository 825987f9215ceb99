// System operations that answer at once: the pass-through of further
// operations to the host's tooling (local stand-in programs onboard, a real
// sshd docker host otherwise) and the status files in the working directory.
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>

#include "system/ssh.hpp"
#include "tests/e2e/agent_api_fixture.hpp"
#include "tests/support/ssh/docker_host.hpp"
#include "tests/support/ssh/temp_dir.hpp"

namespace dravik::e2e::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using http::testing::RawAnswer;

void writeFile(const std::string& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

class OnboardSysOpsTest : public AgentAPITest {
 protected:
  void SetUp() override {
    AgentAPITest::SetUp();
    api.Respond([](const auto&) { return RawAnswer(404, ""); });
    settings.onboardProgramDir = dir.path() + "/sbin";
    settings.onboardWorkDir = dir.path() + "/work";
    // sudo is not installed here; env runs the program as it is named.
    settings.privilegePrefix = "env";
    fs::create_directories(settings.onboardProgramDir);
    fs::create_directories(settings.onboardWorkDir);
    e2e = std::make_unique<E2E>(api.URL(), "https://mgmt.example.test", std::map<std::string, std::string>{},
                                std::make_shared<DeploymentSystem>("onboard", dir.path() + "/system.json"), settings);
    static_cast<void>(http::testing::RunFor(io, e2e->Init(ctx)));
  }
  // The reply record of a resource answered 200.
  json::object reply(const std::string& path, const std::string& body) {
    auto response = call(*e2e, path, "POST", body);
    EXPECT_EQ(response.status, 200u) << path << " " << body;
    return response.status == 200 ? json::parse(response.body).as_object() : json::object();
  }

  sshtest::TempDir dir;
  system::hostProgramsSettings settings;
  std::unique_ptr<E2E> e2e;
};

TEST_F(OnboardSysOpsTest, KnownOperationsArePassedOnWithTheWholeBodyAndOthersRefused) {
  const std::string args = dir.path() + "/args";
  writeFile(settings.onboardProgramDir + "/internal_sys_operations",
            "#!/bin/sh\n" + RecordArgumentsTo(args) + "\necho 'progress is not printed here'  >&2\n"
            "printf '%s' '{\"saved\":true}'\n",
            fs::perms(0755));
  const std::string body = R"x({"cmdKey":"backupFtpSettings","server":"ftp.example.test; rm -rf /","pass":"$(id)"})x";
  const auto passed = reply("/agent/sys/operations", body);
  EXPECT_EQ(json::serialize(passed), R"({"success":true,"message":{"saved":true}})");
  EXPECT_THAT(RecordedArguments(args), ElementsAre(body));

  fs::remove(args);
  struct Case {
    std::string body;
    std::string message;
  };
  const Case refused[] = {
      {R"({"cmdKey":"factoryReset"})", "Operation allowed only for external deployment"},
      {R"({"cmdKey":["backupFtpSettings"]})", "Operation allowed only for external deployment"},
      {"null", "Operation allowed only for external deployment"},
      {"not json", "Error while decoding payload"},
      {R"(["backupFtpSettings"])", "Error while decoding payload"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const auto answer = reply("/agent/sys/operations", c.body);
    EXPECT_EQ(answer.at("success"), false);
    EXPECT_EQ(answer.at("message"), json::value(c.message));
  }
  EXPECT_FALSE(fs::exists(args)) << "a refused operation runs nothing";
}

TEST_F(OnboardSysOpsTest, AProgramThatFailsOrAnswersGarbageIsAFailure) {
  const std::string program = settings.onboardProgramDir + "/internal_sys_operations";
  const std::string body = R"({"cmdKey":"scheduledBackupOperations"})";
  writeFile(program, "#!/bin/sh\necho '{\"error\":{\"message\":\"no disk\"}}'\nexit 1\n", fs::perms(0755));
  auto failed = reply("/agent/sys/operations", body);
  EXPECT_EQ(failed.at("success"), false);
  EXPECT_EQ(failed.at("message"), json::value("process finished with error exit status 1"));

  writeFile(program, "#!/bin/sh\necho 'all done'\n", fs::perms(0755));
  auto garbage = reply("/agent/sys/operations", body);
  EXPECT_EQ(garbage.at("success"), false);
  EXPECT_TRUE(garbage.at("message").is_string());
}

TEST_F(OnboardSysOpsTest, StatusIsReadOnlyFromARegularFileOfTheWorkingDirectory) {
  writeFile(settings.onboardWorkDir + "/restore.log", "Restore complete\n");
  writeFile(dir.path() + "/secret", "outside");
  fs::create_symlink(dir.path() + "/secret", settings.onboardWorkDir + "/planted.log");
  fs::create_directories(settings.onboardWorkDir + "/folder.log");

  const auto read = reply("/agent/sys/config/restoreStatus", R"({"filename":"restore.log"})");
  EXPECT_EQ(json::serialize(read), R"({"success":true,"message":"Restore complete\n"})");
  // Directory parts are dropped: only the base name inside the working
  // directory is read.
  const auto climbing = reply("/agent/sys/config/restoreStatus", R"({"filename":"../../../x/restore.log"})");
  EXPECT_EQ(climbing.at("message"), json::value("Restore complete\n"));

  struct Case {
    std::string body;
    std::string message;  // the start of it
  };
  const Case failures[] = {
      {"not json", "Invalid json"},
      {R"({"filename":7})", "Invalid json"},
      {R"({"filename":""})", "Filename missing to read status"},
      {"{}", "Filename missing to read status"},
      {R"({"filename":"missing.log"})", "open " + settings.onboardWorkDir + "/missing.log: no such file or directory"},
      {R"({"filename":"planted.log"})", "open " + settings.onboardWorkDir + "/planted.log: too many levels"},
      {R"({"filename":"folder.log"})", "read " + settings.onboardWorkDir + "/folder.log: not a regular file"},
      {R"({"filename":"/etc/.."})", "invalid file name"},
      {R"({"filename":"logs/"})", "invalid file name"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.body);
    const auto answer = reply("/agent/sys/config/restoreStatus", c.body);
    EXPECT_EQ(answer.at("success"), false);
    EXPECT_THAT(std::string(answer.at("message").as_string()), StartsWith(c.message));
    EXPECT_THAT(std::string(answer.at("message").as_string()), ::testing::Not(HasSubstr("outside")));
  }

  // Package upgrades belong to the external deployment.
  EXPECT_EQ(call(*e2e, "/agent/sys/packages/upgradeStatus", "POST", R"({"filename":"restore.log"})").status, 400u);
}

class ExternalSysOpsTest : public AgentAPITest {
 protected:
  std::unique_ptr<E2E> external(system::hostProgramsSettings settings) {
    auto e2e = std::make_unique<E2E>(api.URL(), "https://mgmt.example.test", std::map<std::string, std::string>{},
                                     std::make_shared<DeploymentSystem>("external", host.FactsFile()), settings);
    e2e->SetDockerHostFactory([this] { return system::NewDockerHost(host.Settings(), host.FactsFile()); });
    static_cast<void>(http::testing::RunFor(io, e2e->Init(ctx)));
    return e2e;
  }
  sshtest::TestDockerHost host;
  sshtest::TempDir work;
};

TEST_F(ExternalSysOpsTest, EveryOperationIsPassedOnAndStatusComesFromTheSharedDirectory) {
  auto settings = host.Settings();
  settings.dockerHostWorkDir = work.path();
  auto e2e = external(settings);
  const std::string args = host.Scratch() + "/sysops.args";
  host.AddProgram("internal_sys_operations", RecordArgumentsTo(args) + "\necho '{\"scheduled\":1}'");
  const std::string body = "{\"cmdKey\":\"anything at all\",\"note\":\"it's; `id`\\n\"}";
  const auto passed = json::parse(call(*e2e, "/agent/sys/operations", "POST", body).body).as_object();
  EXPECT_EQ(json::serialize(passed), R"({"success":true,"message":{"scheduled":1}})");
  EXPECT_THAT(RecordedArguments(args), ElementsAre(body));

  writeFile(work.path() + "/pkg-package-1.log", "upgrading\n");
  const auto status =
      json::parse(call(*e2e, "/agent/sys/packages/upgradeStatus", "POST", R"({"filename":"pkg-package-1.log"})").body)
          .as_object();
  EXPECT_EQ(json::serialize(status), R"({"success":true,"message":"upgrading\n"})");
}

}  // namespace
}  // namespace dravik::e2e::testing

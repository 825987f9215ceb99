// The agent's resources on the onboard deployment: the dispatcher, the log
// level kept in a real configuration file, the system information, and the
// controller's service run through stand-in programs and the real command
// execution.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>

#include "config/config.hpp"
#include "tests/e2e/agent_api_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace dravik::e2e::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::RawAnswer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The stream is a temporary that is flushed and closed at the end of its statement, before the
// permissions are set. A script has to be closed for writing before it can be executed. Setting
// the mode explicitly makes it independent of the umask.
void writeFile(const std::string& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// A file that can't be opened reads as an empty string, so a check that some text is absent passes
// for a missing file too.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Tests install programs and adjust `settings` as needed, then build the adapter with onboard().
// The adapter gets a pointer to `configuration`, so a test can read back from that member what a
// request changed. A test's local adapter is destroyed before the fixture that owns it.
class OnboardAgentAPITest : public AgentAPITest {
 protected:
  void SetUp() override {
    AgentAPITest::SetUp();
    // This is the answer to every controller request in these tests, and the reason why the image
    // library's resources end in 400 below.
    api.Respond([](const auto&) { return RawAnswer(404, ""); });
    settings.onboardProgramDir = dir.Path().string() + "/sbin";
    settings.serviceControl = dir.Path().string() + "/sv";
    fs::create_directories(settings.onboardProgramDir);
    configPath = dir.Path().string() + "/agent.yml";
    // The file names no log level, so any "level" found in it later was written by the agent.
    // Until then the configuration reports INFO.
    writeFile(configPath, "management:\n  url: https://mgmt.example.test\n");
    // A fatal failure here keeps the test body from running.
    ASSERT_TRUE(configuration.LoadConfig(configPath));
  }

  // A stand-in host program at `path` running `script`.
  void program(const std::string& path, const std::string& script) {
    // The file is replaced on each call, so a test can change a program's behaviour between two
    // requests to the same adapter.
    writeFile(path, "#!/bin/sh\n" + script + "\n", fs::perms(0755));
  }

  std::unique_ptr<E2E> onboard() {
    auto e2e = std::make_unique<E2E>(
        api.URL(), "https://mgmt.example.test", std::map<std::string, std::string>{},
        std::make_shared<DeploymentSystem>("onboard", dir.Path().string() + "/system.json"), settings, &configuration);
    // The outcome of Init is dropped, so a test goes on to its requests whatever Init returned.
    static_cast<void>(http::testing::RunFor(io, e2e->Init(ctx)));
    return e2e;
  }

  dravik::testing::TempDir dir;
  system::hostProgramsSettings settings;
  std::string configPath;
  config::Configuration configuration;
};

TEST_F(OnboardAgentAPITest, PathsAreComparedWithoutTheQueryAndUnknownOnesAnswer404) {
  struct Case {
    const char* path;
    unsigned status;
  };
  // Only the part before '?' counts, and it must match exactly: a trailing slash, a doubled slash
  // or another case gives 404. %73 decodes to 's' and so matches, while %zz is no valid escape and
  // gives 400 instead of 404.
  const Case cases[] = {
      {"/agent/sys/systemInfo", 200},
      {"/agent/sys/systemInfo?verbose=1&x", 200},
      {"/agent/sys/systemInfo?", 200},
      // The path is compared decoded, as URL parsing gives it.
      {"/agent/sys/%73ystemInfo", 200},
      {"/agent/sys/systemInfo/", 404},
      {"/agent//sys/systemInfo", 404},
      {"/agent/sys/SystemInfo", 404},
      {"/agent/sys/unknown", 404},
      {"/agent/sys/%zz", 400},
  };
  auto e2e = onboard();
  for (const auto& c : cases) {
    const auto response = call(*e2e, c.path, "GET");
    EXPECT_EQ(response.status, c.status) << c.path;
    if (c.status != 200) {
      EXPECT_EQ(response.body, "") << c.path;
    }
  }
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "Resource /agent/sys/unknown is not supported"}));
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "Internal error BAD Request: API not supported"}));
}

// The fake system records commands instead of running them, which lets the test prove that nothing
// was started.
TEST_F(E2ETest, ResourcesOfTheExternalDeploymentAreRefusedOnboardWithoutRunningAnything) {
  api.Respond([](const auto&) { return RawAnswer(404, ""); });
  auto system = std::make_shared<FakeSystem>("onboard");
  E2E e2e(api.URL(), "https://mgmt.example.test", {}, system);
  static_cast<void>(http::testing::RunFor(io, e2e.Init(ctx)));
  for (const char* path : {"/agent/sys/routes", "/agent/sys/ntpSettings", "/agent/sys/sshSettings",
                           "/agent/e2e/resetConfig", "/agent/sys/updateNetworkSettings"}) {
    for (const char* method : {"get", "POST"}) {
      const auto response = invokeAPI(e2e, path, method, R"({"action":"enable"})");
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 400) << path << " " << method;
      EXPECT_EQ(response->body, "") << path << " " << method;
    }
  }
  // The list is not cleared after Init, so this covers the start as well as the ten refused
  // requests.
  EXPECT_THAT(system->commands, IsEmpty());
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "Internal error API only supported on external e2e deployment"}));
}

// Methods are compared with their case: "get" doesn't read and "Put" doesn't write. Such requests
// still answer 200, only with an empty body.
TEST_F(OnboardAgentAPITest, LogLevelIsReadOnlyWithGETInCapitals) {
  auto e2e = onboard();
  auto response = call(*e2e, "/agent/sys/logLevel", "GET");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"level":"INFO"})");
  for (const char* method : {"get", "Put", "POST", "DELETE"}) {
    response = call(*e2e, "/agent/sys/logLevel", method, R"({"level":"DEBUG"})");
    EXPECT_EQ(response.status, 200) << method;
    EXPECT_EQ(response.body, "") << method;
  }
  // The status is 200 either way, so only the configuration and its file can show that DEBUG was
  // not taken over.
  EXPECT_EQ(configuration.GetLogLevel(), "INFO");
  EXPECT_THAT(readFile(configPath), ::testing::Not(HasSubstr("DEBUG")));
}

TEST_F(OnboardAgentAPITest, PutLogLevelSavesAndAppliesItAndUnknownLevelsBecomeERROR) {
  struct Case {
    const char* body;
    const char* stored;
  };
  // A record without a level, or null in place of the record, decodes to an empty level, which is
  // as unknown as "debug" in small letters. The cases share one adapter, so INFO also has to
  // switch off the debug output that the case before it enabled.
  const Case cases[] = {
      {R"({"level":"DEBUG","file":"/elsewhere.log"})", "DEBUG"},
      {R"({"level":"INFO"})", "INFO"},
      {R"({"level":"debug"})", "ERROR"},
      {R"({"level":"TRACE"})", "ERROR"},
      {R"({"file":"x"})", "ERROR"},
      {"null", "ERROR"},
  };
  auto e2e = onboard();
  for (const auto& c : cases) {
    const auto response = call(*e2e, "/agent/sys/logLevel", "PUT", c.body);
    EXPECT_EQ(response.status, 200) << c.body;
    EXPECT_EQ(response.body, "") << c.body;
    EXPECT_EQ(configuration.GetLogLevel(), c.stored) << c.body;
    EXPECT_THAT(readFile(configPath), HasSubstr(std::string("level: ") + c.stored)) << c.body;
    // The running logger must follow the stored level: DEBUG enables debug and info, INFO only
    // info, and ERROR neither.
    EXPECT_EQ(logging::IsEnabled(logging::Level::debug), std::string(c.stored) == "DEBUG") << c.body;
    EXPECT_EQ(logging::IsEnabled(logging::Level::info), std::string(c.stored) != "ERROR") << c.body;
  }
  // Saving the level must keep the other settings of the file, and the request's "file" member
  // must not reach it.
  EXPECT_THAT(readFile(configPath), HasSubstr("url: https://mgmt.example.test"));
  EXPECT_THAT(readFile(configPath), ::testing::Not(HasSubstr("elsewhere")));
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "ERROR: Not supported log level --debug--"}));
  // The rejected name stands between two pairs of dashes, so an empty one is logged as four
  // dashes.
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "ERROR: Not supported log level ----"}));
}

TEST_F(OnboardAgentAPITest, PutLogLevelWithABadRecordAnswers400AndChangesNothing) {
  auto e2e = onboard();
  // One wrong member spoils the whole record, even beside a valid level, as with "file":[]. The
  // last body is 1,048,576 opening brackets, which must be refused without nesting so deep that
  // the stack runs out.
  const std::string bodies[] = {"",
                                "not json",
                                R"({"level":5})",
                                R"(["DEBUG"])",
                                R"({"level":"DEBUG")",
                                R"({"level":"DEBUG","file":[]})",
                                std::string(1 << 20, '[')};
  for (const auto& body : bodies) {
    const auto response = call(*e2e, "/agent/sys/logLevel", "PUT", body);
    // The cut keeps the megabyte of brackets out of a failure message.
    EXPECT_EQ(response.status, 400) << body.substr(0, 40);
    EXPECT_EQ(response.body, "") << body.substr(0, 40);
  }
  EXPECT_EQ(configuration.GetLogLevel(), "INFO");
  EXPECT_THAT(readFile(configPath), ::testing::Not(HasSubstr("level")));
}

// Not even root may create a file in an immutable directory.
bool setImmutable(const std::string& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes. If that fails,
  // nothing is written, because writing from the initial 0 would clear the directory's other
  // attributes.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

TEST_F(OnboardAgentAPITest, AFailedSaveOfTheLogLevelKeepsTheOldFileAnswersAsUsualAndIsLogged) {
  auto e2e = onboard();
  const std::string before = readFile(configPath);
  // The flag stops entries from being created, renamed or removed, but not writes into a file that
  // already exists. The failure expected here therefore depends on the save needing a new entry in
  // this directory. The adapter is built before the flag is set.
  if (!setImmutable(dir.Path().string(), true)) GTEST_SKIP() << "this file system cannot make a directory immutable";
  const auto response = call(*e2e, "/agent/sys/logLevel", "PUT", R"({"level":"DEBUG"})");
  // The flag has to go before anything else can end the test, since the temporary directory can't
  // be deleted while it is set.
  ASSERT_TRUE(setImmutable(dir.Path().string(), false));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(readFile(configPath), before);
  // The new level applies in memory although it was not saved, so file and process differ from
  // here on.
  EXPECT_EQ(configuration.GetLogLevel(), "DEBUG");
  EXPECT_TRUE(logging::IsEnabled(logging::Level::debug));
  const auto entries = logs();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.level == "error" && e.msg.starts_with("Not able to save the log level to the configuration: ");
  }));
}

TEST_F(E2ETest, SystemInformationGivesTheClockWithItsZoneAndTheControllersIPv6Address) {
  // The value is copied because setenv may invalidate the pointer, which afterwards only tells
  // whether TZ was set at all. In POSIX notation the sign counts westward, so "XYZ-3" is three
  // hours east of UTC: 3 * 3600 = 10800 seconds.
  const char* savedZone = std::getenv("TZ");
  const std::string zone = savedZone ? savedZone : "";
  ::setenv("TZ", "XYZ-3", 1);
  ::tzset();
  auto system = std::make_shared<FakeSystem>("external");
  system->ipv6Iface = "eth1";
  system->ipv6 = IPv6Addr{"2001:db8::5", "2001:db8::1", 64, "2001:db8::77"};
  E2E e2e(api.URL(), "https://mgmt.example.test", {}, system);
  e2e.SetDockerHostFactory([] { return std::make_shared<FakeDockerHost>(); });
  static_cast<void>(http::testing::RunFor(io, e2e.Init(ctx)));
  // The two readings enclose the request, so the reported epoch can be checked without knowing it
  // exactly.
  const auto before = std::time(nullptr);
  const auto response = invokeAPI(e2e, "/agent/sys/systemInfo", "post", "anything");
  const auto after = std::time(nullptr);
  // The zone is restored before the first assertion that could leave the test, so later tests in
  // this process don't inherit it.
  if (savedZone) {
    ::setenv("TZ", zone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  auto info = boost::json::parse(response->body).as_object();
  const auto epoch = info["time"].as_object()["epoch"].as_int64();
  EXPECT_GE(epoch, before);
  EXPECT_LE(epoch, after);
  // With the one varying value set to 0, the whole document can be compared as text, including the
  // order of its members.
  info["time"].as_object()["epoch"] = 0;
  EXPECT_EQ(boost::json::serialize(info),
            R"({"network":{"ipv6":{"gateway":"2001:db8::1","address":"2001:db8::5","suffix":64,"iface":"eth1",)"
            R"("dynamic":"2001:db8::77"}},"time":{"epoch":0,"tz":"XYZ","tzoffset":10800}})");
}

TEST_F(OnboardAgentAPITest, RestartRunsTheServiceControlAndReportsItsFailure) {
  const std::string recorded = dir.Path().string() + "/sv.args";
  program(settings.serviceControl, RecordArgumentsTo(recorded));
  auto e2e = onboard();
  // The body must be an array of strings or nulls, but its content is ignored: the recorded
  // arguments are the two fixed words.
  auto response = call(*e2e, "/agent/e2e/restart", "POST", R"(["ignored; rm -rf /", null])");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"success":true,"message":null})");
  EXPECT_THAT(RecordedArguments(recorded), ElementsAre("restart", "e2e_controller"));
  EXPECT_THAT(logs(), Contains(LogEntry{"warning", "Restarting E2E controller"}));

  // The program's own output doesn't reach the reply, which carries a fixed message for a failed
  // run.
  program(settings.serviceControl, "echo 'fail: down' ; exit 1");
  response = call(*e2e, "/agent/e2e/restart", "any", "[]");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"success":false,"message":"Failed to restart controller"})");

  for (const char* body : {"", "{", R"({"a":1})", R"(["a",1])"}) {
    response = call(*e2e, "/agent/e2e/restart", "POST", body);
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_EQ(response.body, "") << body;
  }
  const auto entries = logs();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.level == "error" && e.msg.starts_with("Improper message Body { Error:");
  }));
}

TEST_F(OnboardAgentAPITest, ProcessStatusRelaysTheProgramsObjectAndReportsEveryFailure) {
  struct Case {
    const char* script;
    const char* reply;  // empty: a failure whose message is the decoder's text
  };
  // Any abnormal end gives the fixed message, even after valid output as with exit 3. After a
  // normal end the entire output must be one JSON object, so a progress line before '{}' is
  // already an error. The `exec` makes sleep replace the shell, so killing the program leaves no
  // child behind.
  const Case cases[] = {
      {R"(echo '{"e2e_controller":{"state":"run","pid":12}}')",
       R"({"success":true,"message":{"e2e_controller":{"state":"run","pid":12}}})"},
      {R"(echo '{"a":1}'; exit 3)", R"({"success":false,"message":"Error while fetching process stats"})"},
      {"kill -9 $$", R"({"success":false,"message":"Error while fetching process stats"})"},
      {"exec sleep 30", R"({"success":false,"message":"Error while fetching process stats"})"},
      {"true", ""},
      {"echo 'progress 10%'; echo '{}'", ""},
      {R"(echo '[1,2]')", ""},
      {R"(printf '\377\376garbage')", ""},
  };
  const std::string path = settings.onboardProgramDir + "/internal_monitor_sys_process";
  auto e2e = onboard();
  E2ETestAccess::setHostCommandTiming(*e2e, {.limit = 1s});
  for (const auto& c : cases) {
    program(path, c.script);
    const auto start = std::chrono::steady_clock::now();
    const auto response = call(*e2e, "/agent/sys/processStatus", "GET");
    // The bound lies between the limit of 1 second and the 30 seconds the sleeping program would
    // take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.script;
    EXPECT_EQ(response.status, 200) << c.script;
    if (*c.reply) {
      EXPECT_EQ(response.body, c.reply) << c.script;
      continue;
    }
    const auto reply = boost::json::parse(response.body).as_object();
    EXPECT_EQ(reply.at("success"), false) << c.script;
    EXPECT_TRUE(reply.at("message").is_string() && !reply.at("message").as_string().empty()) << c.script;
  }
}

TEST_F(OnboardAgentAPITest, ImageSyncAndUpgradeStatusReachTheImageLibrary) {
  auto e2e = onboard();
  // Init may already have sent requests, so the new ones are counted and indexed from here.
  const auto requestsBefore = api.Requests().size();
  auto response = call(*e2e, "/agent/getDeviceUpgradeStatus", "GET", R"(["aa:bb:cc:dd:ee:ff"])");
  EXPECT_EQ(response.status, 400);  // the controller answered 404
  response = call(*e2e, "/agent/deviceImageSync", "POST", R"({"syncType":1,"imageList":[]})");
  EXPECT_EQ(response.status, 400);
  // This one is fatal because the next lines index the two new requests.
  ASSERT_EQ(api.Requests().size(), requestsBefore + 2);
  EXPECT_THAT(api.Requests()[requestsBefore].target, HasSubstr("/api/v2/getCtrlStatusDump"));
  EXPECT_THAT(api.Requests()[requestsBefore + 1].target, HasSubstr("/api/v2/listUpgradeImages"));

  for (const char* body : {"", "{}", R"([1])"}) {
    response = call(*e2e, "/agent/getDeviceUpgradeStatus", "GET", body);
    EXPECT_EQ(response.status, 400) << body;
  }
  // Malformed bodies are refused before the controller is contacted, so the count stays the same.
  EXPECT_EQ(api.Requests().size(), requestsBefore + 2);
  const auto entries = logs();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.level == "error" && e.msg.starts_with("Improper message Body ") &&
           e.msg.find("Error:") == std::string::npos;
  }));
}

}  // namespace
}  // namespace dravik::e2e::testing

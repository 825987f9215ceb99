// The agent program run as a process: command line, start-up, exit statuses.
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "tests/main/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

// A test's temporary directory is also the program's working directory, so the default config and
// data paths fall inside it and tests do not share files.
class EntryTest : public ::testing::Test {
 protected:
  // The child's open creates files but not directories, so "out" has to exist before start is
  // called.
  void SetUp() override { fs::create_directories(dir / "out"); }

  void writeConfig(const std::string& name, const std::string& content) {
    fs::create_directories((dir / name).parent_path());
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before a process started afterwards reads it.
    std::ofstream(dir / name, std::ios::trunc) << content;
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    std::vector<std::string> argv;
    // With an emulator set, it becomes the program to run and the agent binary its first argument.
    if (std::string(DRAVIK_EMULATOR).size()) argv.push_back(DRAVIK_EMULATOR);
    argv.push_back(DRAVIK_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    // Processes of one test share the same output files, and a new start truncates them. Read the
    // output of the first process before starting a second.
    return std::make_unique<ChildProcess>(argv, dir, dir / "out");
  }

  dravik::testing::TempDir tempDir{"entry_test-"};
  // Must stay below tempDir: members are initialised in declaration order, and this one reads it.
  const fs::path dir = tempDir.Path();
};

// The two texts differ only in the "enabled" line. With kDisabled the agent exits by itself, with
// kEnabled it is expected to run until a signal comes.
const char* kDisabled = "management:\n  url: https://mgmt.example.test\n  enabled: false\n";
const char* kEnabled = "management:\n  url: https://mgmt.example.test\n";

TEST_F(EntryTest, VersionIsPrintedWithoutLineEndAndTouchesNothing) {
  auto p = start({"-v"});
  EXPECT_EQ(p->Wait(30s), 0);
  EXPECT_EQ(p->Stdout(), DRAVIK_EXPECTED_VERSION);
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(EntryTest, HelpAndBadOptions) {
  auto help = start({"-h"});
  EXPECT_EQ(help->Wait(30s), 0);
  EXPECT_NE(help->Stderr().find("Location of configuration file (default \"" + dir.string() + "/config/config.yml\")"),
            std::string::npos)
      << help->Stderr();

  auto unknown = start({"-x"});
  EXPECT_EQ(unknown->Wait(30s), 2);
  EXPECT_EQ(unknown->Stderr().rfind("flag provided but not defined: -x\nUsage of ", 0), 0u) << unknown->Stderr();
}

TEST_F(EntryTest, DisabledManagementExitsZeroWithDefaultsFromTheWorkingDirectory) {
  writeConfig("config/config.yml", kDisabled);
  auto p = start({});
  ASSERT_EQ(p->Wait(30s), 0) << p->Stdout() << p->Stderr();

  EXPECT_EQ(p->Stdout().rfind("Starting Dravik\n", 0), 0u);
  EXPECT_NE(p->Stdout().find("\"msg\":\"Exiting Agent\""), std::string::npos) << p->Stdout();
  // A missing status file is parsed as "null", which has no members, so the lookups below fail the
  // test.
  const auto status = boost::json::parse(std::ifstream(dir / "data/status.json") ? [&] {
    std::ifstream in(dir / "data/status.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }() : std::string("null"));
  EXPECT_EQ(status.at("status"), "Not Connected");
  EXPECT_EQ(status.at("message"), "Remote Management is disabled");
  EXPECT_FALSE(status.as_object().contains("error"));
  // ChildProcess sets the child's umask to 022, so the mode does not depend on the umask of
  // whoever runs the tests.
  EXPECT_EQ(fs::status(dir / "data").permissions(), fs::perms(0755));
}

TEST_F(EntryTest, MissingDataDirectoryIsCreatedWithParents) {
  writeConfig("agent.json", R"({"management":{"url":"https://mgmt.example.test","enabled":false}})");
  auto p = start({"-c", (dir / "agent.json").string(), "-d=" + (dir / "a/b/data").string()});
  ASSERT_EQ(p->Wait(30s), 0) << p->Stderr();
  EXPECT_TRUE(fs::exists(dir / "a/b/data/status.json"));
  // Looks at a parent made on the way, not at the data directory itself.
  EXPECT_EQ(fs::status(dir / "a/b").permissions(), fs::perms(0755));
}

TEST_F(EntryTest, UnusableConfigurationOrDataDirectoryExitsTwoAndWritesNothing) {
  writeConfig("agent.conf", kDisabled);
  writeConfig("broken.yml", "management: [unclosed\n");
  writeConfig("range.yml", "connectionTimeoutInSec:\n  retryCount: 300\n");
  // A regular file, so "file/data" cannot be created as a directory beneath it.
  writeConfig("file", "");
  // An empty expected text is found in any output, so for those cases the check that standard
  // error is not empty carries the weight.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-c", (dir / "missing.yml").string()}, "missing.yml"},
      {{"-c", (dir / "agent.conf").string()}, "Not an supported config file format .conf"},
      {{"-c", (dir / "broken.yml").string()}, ""},
      {{"-c", (dir / "range.yml").string()}, ""},
      {{"-d", (dir / "file/data").string()}, "file/data"},
  };
  for (const auto& [args, expected] : cases) {
    auto withData = args;
    // The last case brings its own -d; the others get a usable data directory, so only their
    // configuration can be the cause of the failure.
    if (args[0] != "-d") withData.insert(withData.end(), {"-d", (dir / "data").string()});
    auto p = start(withData);
    EXPECT_EQ(p->Wait(30s), 2) << args[1];
    EXPECT_NE(p->Stderr().find(expected), std::string::npos) << p->Stderr();
    EXPECT_FALSE(p->Stderr().empty()) << args[1];
    EXPECT_FALSE(fs::exists(dir / "data/status.json")) << args[1];
  }
}

TEST_F(EntryTest, SignalWhileRunningDisconnectsAndExitsOne) {
  writeConfig("config/config.yml", kEnabled);
  auto p = start({});
  ASSERT_TRUE(p->WaitForOutput("Configuration Loaded Successfully", 30s)) << p->Stdout();
  // The awaited line only says that the configuration is loaded; the pause gives the agent time to
  // go on from there.
  std::this_thread::sleep_for(200ms);
  p->Signal(SIGTERM);
  // Status 1 shows that the program handled the signal: SIGTERM's default action would be reported
  // as 128 + 15 = 143.
  ASSERT_EQ(p->Wait(9s), 1) << p->Stderr();
  EXPECT_NE(p->Stderr().find("Received SIGNAL:  terminated\n"), std::string::npos) << p->Stderr();
  EXPECT_NE(p->Stderr().find("Got Interrupt, Exiting...\n"), std::string::npos) << p->Stderr();
  EXPECT_NE(p->Stdout().find("\"msg\":\"Disconnecting Agent\""), std::string::npos);
}

TEST_F(EntryTest, FailedInitIsRetriedWithAFreshlyLoadedConfiguration) {
  // The opening bracket is never closed, so this is readable YAML with an unusable URL: loading
  // passes and the later init fails.
  writeConfig("config/config.yml", "management:\n  url: http://[bad\n");
  auto p = start({});
  ASSERT_TRUE(p->WaitForOutput("Will retry in sometime", 30s)) << p->Stdout();
  // The file is replaced while the process waits to retry. Exit status 0 then proves a new read,
  // since the first content did not disable management.
  writeConfig("config/config.yml", kDisabled);
  ASSERT_EQ(p->Wait(15s), 0) << p->Stdout();
  EXPECT_NE(p->Stdout().find("\"msg\":\"Exiting Agent\""), std::string::npos);
}

}  // namespace
}  // namespace dravik

// An agent on the test's I/O loop with a data directory, a certificates
// directory and a log file of its own, for the connection tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "logging/logger.hpp"
#include "tests/agent/fakes.hpp"
#include "tests/common/http/test_server.hpp"
#include "tests/support/log_entries.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/test_log_settings.hpp"

namespace dravik::agent {

// Reaches the connection steps of an agent; defined by each test program.
class AgentTestAccess;

namespace testing {

namespace fs = std::filesystem;

// The controller of these tests, with management addresses to choose.
struct ConnController : FakeController {
  Expected<MgmtAddress> addresses = MgmtAddress{};
  boost::json::object options;
  boost::asio::awaitable<Expected<MgmtAddress>> GetMgmtAddress() override { co_return addresses; }
  boost::asio::awaitable<boost::json::object> GetRegistrationOptions() override { co_return options; }
};

using LogEntry = dravik::testing::LogEntry;

class ConnFixture : public ::testing::Test {
 protected:
  using LogSettings = TestLogSettings;

  void SetUp() override {
    fs::create_directories(dataDir);
    fs::create_directories(certsDir);
    logSettings.file = (root / "agent.log").string();
    logging::Init(logSettings);
    agent = std::make_shared<Agent>(io.get_executor(), dataDir.string(), certsDir.string(),
                                    std::make_shared<FakeSystem>(), nullptr);
  }
  void TearDown() override {
    LogSettings toStdout;
    logging::Init(toStdout);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration bound = std::chrono::seconds(10)) {
    return http::testing::RunFor(io, std::move(task), bound);
  }
  Expected<void> init() { return run(agent->Init(config, controller)); }

  // The agent logger's entries, in order.
  std::vector<LogEntry> logs() const { return dravik::testing::ReadLog(logSettings.file, "agent"); }
  bool logged(const std::string& level, const std::string& msg) const {
    return dravik::testing::Logged(logs(), level, msg);
  }
  std::string logText() const { return dravik::testing::ReadLogText(logSettings.file); }
  // The numbers N of the log lines "<prefix>N seconds", in order.
  std::vector<int> announcedWaits(const std::string& prefix) const {
    std::vector<int> waits;
    const std::regex pattern(prefix + "([0-9]+) seconds");
    for (const auto& entry : logs()) {
      std::smatch match;
      if (entry.level == "info" && std::regex_match(entry.msg, match, pattern)) waits.push_back(std::stoi(match[1]));
    }
    return waits;
  }
  boost::json::object status() const {
    std::ifstream in(dataDir / "status.json");
    return boost::json::parse(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()})
        .as_object();
  }
  std::string fileText(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  dravik::testing::TempDir tempDir{"conn_test-"};
  boost::asio::io_context io;
  const fs::path root = tempDir.Path();
  fs::path dataDir = root / "data";
  fs::path certsDir = root / "certs";
  LogSettings logSettings;
  FakeConfig config;
  std::shared_ptr<ConnController> controller = std::make_shared<ConnController>();
  std::shared_ptr<Agent> agent;
};

}  // namespace testing
}  // namespace dravik::agent

// An adapter talking to a scripted API service on loopback, with its log
// written to a file the test reads back.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "e2e/e2e.hpp"
#include "logging/logger.hpp"
#include "tests/common/http/test_server.hpp"
#include "tests/e2e/fakes.hpp"
#include "tests/support/log_entries.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/test_log_settings.hpp"

namespace dravik::e2e {

// Opens members of the adapter to tests and supplies a fixture that builds an adapter against
// scripted parts. The access class holds static forwarders and setters only, so it has no state
// and each call acts on the adapter passed in. The fixture owns the event loop, the root context
// and the API service, and work queued on that loop advances only while a test drives it. Its log
// is sent to a file before an adapter is made, so that entries from start-up can be read back as
// well.
class E2ETestAccess {
 public:
  static boost::asio::awaitable<Expected<http::Response>> invokeAPI(E2E& e2e, std::string path, std::string method,
                                                                    std::string body) {
    return e2e.invokeAPI(std::move(path), std::move(method), std::move(body));
  }
  static Expected<std::string> getNanoServiceURL(const E2E& e2e, const std::string& name) {
    return e2e.getNanoServiceURL(name);
  }
  static bool setEventChannel(E2E& e2e, std::shared_ptr<agent::EventQueue> queue) {
    return e2e.setEventChannel(std::move(queue));
  }
  static boost::asio::awaitable<Expected<boost::json::object>> getNode(E2E& e2e, std::string name) {
    return e2e.getNode(std::move(name));
  }
  static boost::asio::awaitable<Expected<std::string>> getNodeNameFromMAC(E2E& e2e, std::string mac) {
    return e2e.getNodeNameFromMAC(std::move(mac));
  }
  static void setLastRestoreFile(E2E& e2e, std::filesystem::path file) { e2e.lastRestoreFile_ = std::move(file); }
  // Plain assignment: a task that has already read its timing does not learn of the new one, so
  // set timings before starting the task under test.
  static void setTechdumpTiming(E2E& e2e, techdumpTiming timing) { e2e.techdumpTiming_ = timing; }
  static void setSeedTiming(E2E& e2e, imageSeedTiming timing) { e2e.seedTiming_ = timing; }
  static void setEventTiming(E2E& e2e, eventTiming timing) { e2e.eventTiming_ = timing; }
  static void setHostCommandTiming(E2E& e2e, hostCommandTiming timing) { e2e.hostCommandTiming_ = timing; }
  static void setControllerCallLimit(E2E& e2e, std::chrono::milliseconds limit) { e2e.controllerCallLimit_ = limit; }
  static boost::asio::awaitable<void> constructAndPushEvent(E2E& e2e, Context::Ptr ctx,
                                                            std::shared_ptr<LineQueue> lines,
                                                            std::shared_ptr<agent::EventQueue> events) {
    return e2e.constructAndPushEvent(std::move(ctx), std::move(lines), std::move(events));
  }
  // The coroutine works on `pending` and `events` by reference, so the caller keeps both alive
  // until it has ended. `pending` is also a result: the caller looks at its fields afterwards.
  static boost::asio::awaitable<Expected<void>> eventStructBuilder(E2E& e2e, event& pending, std::string data,
                                                                   agent::EventQueue& events) {
    return e2e.eventStructBuilder(pending, std::move(data), events);
  }
  // The tick is read here, at the call, so setSeedTiming has to come first to have an effect on
  // the seeder returned.
  static imageSeeder seeder(E2E& e2e) {
    return {e2e.client_, e2e.APIServiceURL_, e2e.ctx_, e2e.system_->GetDeployment(), e2e.seedTiming_.tick};
  }
  static boost::asio::awaitable<Expected<apiResponseStruct>> syncDeviceImages(E2E& e2e, std::string body) {
    return e2e.syncDeviceImages(std::move(body));
  }
  static boost::asio::awaitable<Expected<std::string>> getDeviceUpgradeStatus(E2E& e2e, std::vector<std::string> macs) {
    return e2e.getDeviceUpgradeStatus(std::move(macs));
  }
};

namespace testing {

using LogEntry = dravik::testing::LogEntry;

class E2ETest : public ::testing::Test {
 protected:
  using LogSettings = TestLogSettings;

  // A derived fixture calls this before its own set-up, because the path chosen here is the one
  // logs() reads.
  void SetUp() override {
    logSettings.file = (logDir.Path() / "e2e.log").string();
    logging::Init(logSettings);
  }
  // Runs before the fixture's members are destroyed, so the logger has left the file by the time
  // logDir goes.
  void TearDown() override {
    LogSettings toStdout;
    logging::Init(toStdout);
  }

  // A started adapter for `deployment`, bound to `ctx`. The onboard start-up
  // asks the API service for the device description; whether that succeeds
  // is for the tests of the start-up to look at.
  std::unique_ptr<E2E> adapter(const std::string& deployment, std::string apiServiceURL,
                               std::map<std::string, std::string> nano = {}) {
    auto e2e = std::make_unique<E2E>(std::move(apiServiceURL), "https://mgmt.example.test", std::move(nano),
                                     std::make_shared<FakeSystem>(deployment));
    // Set before Init, so that start-up already finds the fake in place.
    e2e->SetDockerHostFactory([] { return std::make_shared<FakeDockerHost>(); });
    static_cast<void>(http::testing::RunFor(io, e2e->Init(ctx)));
    return e2e;
  }

  // Runs `task` on the test's loop to its end, at most `bound`.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration bound = std::chrono::seconds(10)) {
    return http::testing::RunFor(io, std::move(task), bound);
  }

  Expected<http::Response> invokeAPI(E2E& e2e, std::string path, std::string method, std::string body = "") {
    return http::testing::RunFor(io,
                                 E2ETestAccess::invokeAPI(e2e, std::move(path), std::move(method), std::move(body)));
  }

  // Entries of the "e2e" logger written since the test began.
  std::vector<LogEntry> logs() const { return dravik::testing::ReadLog(logSettings.file, "e2e"); }
  // Reads the file anew at each call, so it sees what was written up to now; keep the result of
  // logs() instead when checking many entries.
  bool logged(const LogEntry& entry) const { return dravik::testing::Logged(logs(), entry.level, entry.msg); }

  dravik::testing::TempDir logDir{"e2e_test-"};
  // Declared before the context and the server, which are built on it: members are destroyed in
  // reverse order, so the loop outlives both, as well as whatever a derived fixture adds.
  boost::asio::io_context io;
  Context::Ptr ctx = Context::Background(io.get_executor());
  http::testing::TestServer api{io};
  LogSettings logSettings;
};

}  // namespace testing
}  // namespace dravik::e2e

// An initialised agent whose session queues the test fills and empties by
// hand, with fake controller and configuration: the protocol without a server.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "logging/logger.hpp"
#include "tests/agent/fakes.hpp"
#include "tests/support/log_entries.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/test_log_settings.hpp"

namespace dravik::agent {

class AgentTestAccess {
 public:
  static void setState(Agent& a, std::uint8_t state) { a.setState(state, "", ""); }
  // As the connection starts it: counted, released when it ends.
  static void startDispatcher(Agent& a) {
    a.tasks_.Spawn(*a.ctx_, a.handleIncomingWSMessage(), [](std::exception_ptr) {});
  }
  static MessageQueue& readChannel(Agent& a) { return *a.readChannel_; }
  static MessageQueue& writeChannel(Agent& a) { return *a.writeChannel_; }
  static const Context& ctx(Agent& a) { return *a.ctx_; }
  // The session's tasks and the managed handlers still running.
  static std::size_t counted(Agent& a) { return a.tasks_.Count() + a.handlers_.Count(); }
  static std::size_t handlers(Agent& a) { return a.handlers_.Count(); }
  static std::chrono::seconds reconnectDelay(Agent& a) { return a.reconnectDelay_; }
  static std::int32_t reconnectDelta(Agent& a) { return a.reconnectDelta_; }
  static periodicStatsWindow& periodicStats(Agent& a) { return a.periodicStats_; }
  // Tech dumps in progress: the counter and the number of MACs in the map.
  static std::pair<std::int32_t, std::size_t> techDumps(Agent& a) {
    return {a.nodeTechDumpCount_, a.nodeTechDumpMacCtxMap_.size()};
  }
};

namespace testing {

namespace fs = std::filesystem;
using Access = AgentTestAccess;

class ProtocolTest : public ::testing::Test {
 protected:
  using LogSettings = TestLogSettings;

  void SetUp() override {
    logSettings.file = (dataDir / "agent.log").string();
    logging::Init(logSettings);
    agent =
        std::make_unique<Agent>(io.get_executor(), dataDir.string(), "/certs", std::make_shared<FakeSystem>(), server);
    bool initialised = false;
    boost::asio::co_spawn(io, agent->Init(config, controller), [&](std::exception_ptr e, Expected<void> r) {
      if (e) std::rethrow_exception(e);
      initialised = r.has_value();
    });
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(initialised);
  }

  void TearDown() override {
    // The session's tasks go with their context; the loop then runs dry.
    disconnect();
    io.restart();
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(Access::counted(*agent), 0u);
    agent.reset();
    LogSettings toStdout;
    logging::Init(toStdout);
  }

  void start(std::uint8_t state) {
    Access::setState(*agent, state);
    Access::startDispatcher(*agent);
  }
  void receive(std::string text) {
    ASSERT_TRUE(Access::readChannel(*agent).try_send(boost::system::error_code{}, std::move(text)));
  }
  // Runs everything that is ready; the fakes never wait, so afterwards every
  // received message has been handled.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  // What the agent has queued for the server since the last call.
  std::vector<std::string> sent() {
    settle();
    std::vector<std::string> texts;
    while (Access::writeChannel(*agent).try_receive(
        [&](boost::system::error_code, std::string text) { texts.push_back(std::move(text)); })) {
    }
    return texts;
  }
  // Runs the loop until `done()` holds or `limit` passes; false on the latter.
  template <class Predicate>
  bool runUntil(Predicate done, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Runs the loop until `count` messages are queued for the server or
  // `limit` passes, and returns what was queued.
  std::vector<std::string> sentWithin(std::size_t count, std::chrono::steady_clock::duration limit) {
    std::vector<std::string> texts;
    runUntil(
        [&] {
          for (auto& text : sent()) texts.push_back(std::move(text));
          return texts.size() >= count;
        },
        limit);
    return texts;
  }
  void disconnect() {
    boost::asio::co_spawn(io, agent->Disconnect("Closing due to interrupt SIGNAL"), boost::asio::detached);
    settle();
  }

  // "level: msg" of the "agent" logger's entries.
  std::vector<std::string> logs() const {
    std::vector<std::string> entries;
    for (const auto& entry : dravik::testing::ReadLog(logSettings.file, "agent")) entries.push_back(entry.Text());
    return entries;
  }
  bool logged(const std::string& entry) const {
    const auto all = logs();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }
  bool loggedContaining(const std::string& part) const {
    for (const auto& entry : logs())
      if (entry.find(part) != std::string::npos) return true;
    return false;
  }

  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  dravik::testing::TempDir tempDir{"protocol_test-"};
  boost::asio::io_context io;
  const fs::path dataDir = tempDir.Path();
  LogSettings logSettings;
  FakeConfig config;
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::unique_ptr<Agent> agent;
};

}  // namespace testing
}  // namespace dravik::agent

// The docker host channel against a stand-in docker host (a real sshd on
// loopback), with the "system" log written to a file the test reads back.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "system/ssh.hpp"
#include "tests/support/log_entries.hpp"
#include "tests/support/ssh/docker_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/test_log_settings.hpp"

namespace dravik::system::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using LogEntry = dravik::testing::LogEntry;

// One awaited call's outcome and when it arrived.
template <class T>
struct Outcome {
  std::optional<T> result;
  Clock::time_point at;
};

template <class T>
asio::awaitable<void> collect(Outcome<T>& outcome, asio::awaitable<T> call) {
  outcome.result.emplace(co_await std::move(call));
  outcome.at = Clock::now();
}

// Waits on the loop until `file` exists (at most 20 s), then runs `then`.
template <class Then>
asio::awaitable<void> whenFileAppears(std::filesystem::path file, Then then) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) {
    poll.expires_after(20ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  then();
}

template <class Then>
asio::awaitable<void> whenFilesAppear(std::vector<std::filesystem::path> files, Then then) {
  for (const auto& file : files) co_await whenFileAppears(file, [] {});
  then();
}

// A TCP listener on loopback that never accepts: connections to it complete
// and then hear nothing.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t Port() const { return port_; }
  // Whether anyone has connected so far.
  bool Connected() const {
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    ::close(accepted);
    return true;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class DockerHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    try {
      host_ = std::make_unique<sshtest::TestDockerHost>();
    } catch (const std::exception& error) {
      setupProblem_ = std::string("set-up failed: ") + error.what();
    }
  }
  static void TearDownTestSuite() { host_.reset(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: these tests create a local account and run sshd";
    ASSERT_TRUE(host_) << setupProblem_;
    logSettings.file = (logDir.Path() / "system.log").string();
    logging::Init(logSettings);
  }
  void TearDown() override {
    TestLogSettings toStdout;
    logging::Init(toStdout);
  }

  static const sshtest::TestDockerHost& host() { return *host_; }

  // Runs `call` on the test's loop to its end, at most `limit`.
  template <class T>
  std::optional<T> run(asio::awaitable<T> call, std::chrono::seconds limit = 60s) {
    Outcome<T> outcome;
    asio::co_spawn(io, collect(outcome, std::move(call)), asio::detached);
    io.run_for(limit);
    io.restart();
    return std::move(outcome.result);
  }

  // A channel after its Init, whatever Init said.
  std::unique_ptr<DockerHost> started(const hostProgramsSettings& settings,
                                      const std::string& factsFile = host().FactsFile()) {
    auto channel = std::make_unique<DockerHost>(settings, factsFile);
    static_cast<void>(run(channel->Init()));
    return channel;
  }
  std::unique_ptr<DockerHost> started() { return started(host().Settings()); }

  e2e::CmdOutput exec(DockerHost& channel, std::vector<std::string> command) {
    auto outcome = run(channel.ExecCmd(std::move(command)));
    if (!outcome) return {"", Error("no result within the test's bound")};
    return std::move(*outcome);
  }

  // Entries of the "system" logger written since the test began.
  std::vector<LogEntry> logs() const { return dravik::testing::ReadLog(logSettings.file, "system"); }

  dravik::testing::TempDir logDir{"docker_host_test-"};
  asio::io_context io;
  TestLogSettings logSettings;

 private:
  static inline std::unique_ptr<sshtest::TestDockerHost> host_;
  static inline std::string setupProblem_;
};

}  // namespace dravik::system::testing

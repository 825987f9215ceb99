// A command on the docker host ends for its caller the moment the caller is
// cancelled or the channel goes away, however long the host program runs.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/context.hpp"
#include "tests/support/ssh/ssh_server.hpp"
#include "tests/system/docker_host_fixture.hpp"
#include "tests/system/process_probes.hpp"

namespace dravik::system::testing {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

// 0 and -1 would reach whole process groups.
void killIfKnown(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

// Waits up to 10 s for `done`.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(20ms);
  return done();
}

class DockerHostCancelTest : public DockerHostTest {
 protected:
  void TearDown() override {
    for (const auto& file : pidFiles) killIfKnown(pidIn(file));
    DockerHostTest::TearDown();
  }

  // A host program that records its pid in a file of its own and then never
  // ends; returns the command and that file.
  std::pair<std::vector<std::string>, std::filesystem::path> hanging(const std::string& name) {
    const std::filesystem::path pidFile = host().Scratch() + "/" + name + ".pid";
    std::filesystem::remove(pidFile);
    pidFiles.push_back(pidFile);
    const auto program = host().AddProgram(name, R"(echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 300)");
    return {{program, pidFile.string()}, pidFile};
  }

  std::vector<std::filesystem::path> pidFiles;
};

TEST_F(DockerHostCancelTest, CancellingTheCallerClosesTheConnectionAndReturnsAtOnce) {
  auto channel = started();
  const std::size_t before = openDescriptors();
  auto [command, pidFile] = hanging("hang");
  auto context = Context::Background(io.get_executor());
  Outcome<e2e::CmdOutput> outcome;
  context->Spawn(collect(outcome, channel->ExecCmd(command)), [](std::exception_ptr) {});
  pid_t sshd = -1;
  Clock::time_point cancelledAt;
  asio::co_spawn(io,
                 whenFileAppears(pidFile,
                                 [&] {
                                   sshd = sshtest::sshdProcessAbove(pidIn(pidFile));
                                   cancelledAt = Clock::now();
                                   context->Cancel();
                                 }),
                 asio::detached);
  io.run_for(30s);

  ASSERT_TRUE(outcome.result);
  ASSERT_TRUE(outcome.result->error);
  EXPECT_EQ(outcome.result->error->Message(), "process cancelled");
  EXPECT_LT(outcome.at - cancelledAt, 2s) << "not held up by the program, which runs for 300 s";
  ASSERT_GT(sshd, 0);
  EXPECT_TRUE(eventually([&] { return processGone(sshd); })) << "the connection was closed";
  EXPECT_TRUE(eventually([&] { return openDescriptors() == before; }));
  EXPECT_THAT(logs(), ::testing::Not(Contains(::testing::Field(&LogEntry::level, "error"))));
}

TEST_F(DockerHostCancelTest, ACommandWaitingForAThreadIsCancelledAtOnce) {
  auto channel = started();
  auto busy = Context::Background(io.get_executor());
  std::vector<Outcome<e2e::CmdOutput>> busyOutcomes(kDockerHostThreads);
  std::vector<std::filesystem::path> busyPids;
  for (std::size_t i = 0; i < busyOutcomes.size(); ++i) {
    auto [command, pidFile] = hanging("busy" + std::to_string(i));
    busyPids.push_back(pidFile);
    busy->Spawn(collect(busyOutcomes[i], channel->ExecCmd(command)), [](std::exception_ptr) {});
  }
  // Every thread is taken once these programs run.
  asio::co_spawn(io, whenFilesAppear(busyPids, [&] { io.stop(); }), asio::detached);
  io.run_for(30s);
  io.restart();
  for (const auto& file : busyPids) ASSERT_TRUE(std::filesystem::exists(file));

  const auto queuedProgram = host().AddProgram("queued", "touch " + host().Scratch() + "/queued_ran");
  auto waiting = Context::Background(io.get_executor());
  Outcome<e2e::CmdOutput> queued;
  waiting->Spawn(collect(queued, channel->ExecCmd({queuedProgram})), [](std::exception_ptr) {});
  Clock::time_point cancelledAt;
  asio::steady_timer soon(io, 300ms);
  soon.async_wait([&](boost::system::error_code) {
    cancelledAt = Clock::now();
    waiting->Cancel();
  });
  io.run_for(2s);
  io.restart();
  ASSERT_TRUE(queued.result);
  ASSERT_TRUE(queued.result->error);
  EXPECT_EQ(queued.result->error->Message(), "process cancelled");
  EXPECT_LT(queued.at - cancelledAt, 1s);

  busy->Cancel();
  const auto cancelled = Clock::now();
  io.run_for(10s);
  for (const auto& outcome : busyOutcomes) {
    ASSERT_TRUE(outcome.result);
    EXPECT_LT(outcome.at - cancelled, 2s);
  }
  // Its thread was freed by then, but it was never to run.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(host().Scratch() + "/queued_ran"));
}

TEST_F(DockerHostCancelTest, DestroyingTheChannelDuringAHangingCommandIsPrompt) {
  auto channel = started();
  auto [command, pidFile] = hanging("hang_at_exit");
  Outcome<e2e::CmdOutput> outcome;
  asio::co_spawn(io, collect(outcome, channel->ExecCmd(command)), asio::detached);
  asio::co_spawn(io, whenFileAppears(pidFile, [&] { io.stop(); }), asio::detached);
  io.run_for(30s);
  io.restart();
  ASSERT_TRUE(std::filesystem::exists(pidFile));
  const pid_t sshd = sshtest::sshdProcessAbove(pidIn(pidFile));
  ASSERT_GT(sshd, 0);

  const auto start = Clock::now();
  channel.reset();
  // Below the wait for a thread that is stuck: the shutdown freed this one.
  EXPECT_LT(Clock::now() - start, 1500ms);
  io.run_for(5s);
  ASSERT_TRUE(outcome.result);
  ASSERT_TRUE(outcome.result->error);
  EXPECT_EQ(outcome.result->error->Message(), "process abandoned: the docker host channel was closed");
  EXPECT_TRUE(eventually([&] { return processGone(sshd); })) << "the connection was closed";
}

TEST_F(DockerHostCancelTest, TheServerClosingTheConnectionFailsTheCommandWithWhatItPrinted) {
  auto channel = started();
  const std::filesystem::path pidFile = host().Scratch() + "/dropped.pid";
  pidFiles.push_back(pidFile);
  const auto program =
      host().AddProgram("dropped", R"(printf 'partial\n'; echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 300)");
  Outcome<e2e::CmdOutput> outcome;
  asio::co_spawn(io, collect(outcome, channel->ExecCmd({program, pidFile.string()})), asio::detached);
  asio::co_spawn(io, whenFileAppears(pidFile, [&] { killIfKnown(sshtest::sshdProcessAbove(pidIn(pidFile))); }),
                 asio::detached);
  io.run_for(30s);

  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.result->output, "partial\n");
  ASSERT_TRUE(outcome.result->error);
  EXPECT_THAT(outcome.result->error->Message(), StartsWith("process finished with error "));
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "Error while executing command " + program + " " + pidFile.string() +
                                                     " on host " + outcome.result->error->Message()}));
}

}  // namespace
}  // namespace dravik::system::testing

/*
 * Runs real programs through System::ExecCommand and checks what comes back: output bytes, error
 * texts, arrival times and what is left behind. A test starts the call as a coroutine on the
 * fixture's io_context, collect stores the result and its arrival time in an Outcome, and runAll
 * drives the loop until no work remains. Nothing happens before the loop runs, so results are read
 * only after runAll. Programs that must be killed write their pid to a file, through which the
 * probes then look for the process.
 */
#include "system/exec_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/context.hpp"
#include "system/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/system/process_probes.hpp"

namespace dravik::system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One ExecCommand call's outcome and when it arrived.
struct Outcome {
  // Two layers: an empty optional means the call never finished, while a filled one holds either
  // the output or the error. Tests check the outer layer before they look into the inner one.
  std::optional<Expected<std::string>> result;
  Clock::time_point at;
};

// Holds a reference to the outcome across the wait, so the caller's object must stay in place
// until the loop is done. The time is taken right after the result arrives, which can be earlier
// than the end of runAll when reaping still goes on.
asio::awaitable<void> collect(Outcome& outcome, asio::awaitable<Expected<std::string>> call) {
  outcome.result.emplace(co_await std::move(call));
  outcome.at = Clock::now();
}

class ExecCommandTest : public ::testing::Test {
 protected:
  // Runs the calls to the end, reaping included, at most 20 seconds.
  void runAll() {
    // run_for returns as soon as no work is left; the 20 seconds only keep a stuck call from
    // hanging the suite. A loop that ran out of work stays stopped, so without restart the next
    // run in the same test would return at once.
    io.run_for(20s);
    io.restart();
  }

  // The default limit of 10 seconds lies below the 20 of runAll, so a program that hangs shows up
  // as a timeout from ExecCommand itself.
  Expected<std::string> run(std::vector<std::string> command, std::chrono::seconds timeout = 10s) {
    Outcome outcome;
    asio::co_spawn(io, collect(outcome, system.ExecCommand(std::move(command), timeout)), asio::detached);
    runAll();
    if (!outcome.result) return Error("no result within the test's bound");
    return *outcome.result;
  }

  // A shell script that records its own pid before it turns into `rest`.
  std::vector<std::string> recordingPid(const std::string& rest) {
    // With sh -c, the word after the script becomes $0, so the file's path needs no quoting inside
    // the script. An exec in `rest` keeps the pid, so the recorded number is then that of the
    // program itself.
    return {"/bin/sh", "-c", "echo $$ > \"$0\"; " + rest, pidFile.string()};
  }

  // Declared before the timer built on it, so that it is also destroyed after it.
  asio::io_context io;
  // Makes the loop open its own descriptors now, before tests count them.
  asio::steady_timer openLoopDescriptors{io};
  System system;
  dravik::testing::TempDir dir{"system_test_"};
  // Initialized from dir, which therefore has to be declared above it.
  std::filesystem::path pidFile = dir.Path() / "pid";
};

TEST_F(ExecCommandTest, ReturnsStandardOutputByteForByte) {
  auto output = run({"/bin/sh", "-c", R"(printf 'line 1\n'; printf '\000\377'; echo oops >&2)"});
  ASSERT_TRUE(output) << output.error().Message();
  // Seven bytes of text and newline plus the two raw ones make 9. The explicit length is needed
  // because a plain literal would end at the NUL.
  EXPECT_EQ(*output, std::string("line 1\n\0\377", 9));
}

TEST_F(ExecCommandTest, SucceedsWithEmptyOutput) {
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"/bin/sh", "-c", "echo only on standard error >&2"}, {"cat"},  // standard input is empty, not the agent's
       }) {
    // Were its input left open, cat would wait until the 10 second limit and the call would fail
    // instead of giving an empty text.
    auto output = run(command);
    ASSERT_TRUE(output) << command.back() << ": " << output.error().Message();
    EXPECT_EQ(*output, "") << command.back();
  }
}

TEST_F(ExecCommandTest, FailedProgramReportsHowItEndedAndNoOutput) {
  struct Case {
    const char* script;
    const char* error;
  };
  for (const Case& c : {
           Case{"echo partial; exit 1", "process finished with error exit status 1"},
           Case{"exit 255", "process finished with error exit status 255"},
           Case{"echo partial; kill -TERM $$", "process finished with error signal: terminated"},
           Case{"kill -KILL $$", "process finished with error signal: killed"},
       }) {
    auto output = run({"/bin/sh", "-c", c.script});
    // The streamed message is evaluated only when the assertion fails, so the output is read just
    // in the case where there is one.
    ASSERT_FALSE(output) << c.script << " gave " << *output;
    EXPECT_EQ(output.error().Message(), c.error);
  }
}

TEST_F(ExecCommandTest, ArgumentsReachTheProgramUnchanged) {
  // Exists only if a shell somewhere expands or splits one of the arguments that mention it.
  const std::string pwned = (dir.Path() / "pwned").string();
  const std::vector<std::string> arguments = {"two words",
                                              "\"double\"",
                                              "'single'",
                                              "$(touch " + pwned + ")",
                                              "`touch " + pwned + "`",
                                              "a; touch " + pwned,
                                              "*",
                                              "",
                                              "back\\slash",
                                              "new\nline",
                                              "\t",
                                              "\xff\xfe",
                                              "-n",
                                              "{\"k\": [1, 2]}"};
  // The last word fills $0, so "$@" holds exactly the arguments under test. The brackets show
  // where each one begins and ends: the empty argument prints as [] and "two words" stays one
  // pair.
  std::vector<std::string> command = {"/bin/sh", "-c", R"(for a in "$@"; do printf '[%s]' "$a"; done)", "sh"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string expected;
  for (const auto& argument : arguments) expected += "[" + argument + "]";

  auto output = run(command);
  ASSERT_TRUE(output) << output.error().Message();
  EXPECT_EQ(*output, expected);
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(ExecCommandTest, RefusesWhatCannotRun) {
  const auto notExecutable = dir.Path() / "script";
  // A newly created file has no execute permission. The temporary stream closes at the end of this
  // statement, so the content is written before the program is tried.
  std::ofstream(notExecutable) << "#!/bin/sh\necho ran\n";
  struct Case {
    std::vector<std::string> command;
    std::string error;
  };
  // Names without a slash are searched in PATH and get the "exec:" text; paths with one are tried
  // directly and report the system's error. Arguments count from the program as 0, so the one with
  // the NUL is number 1.
  for (const Case& c : {
           Case{{}, "empty command"},
           Case{{"nosuch-program-dravik"}, R"(exec: "nosuch-program-dravik": executable file not found in $PATH)"},
           Case{{""}, R"(exec: "": executable file not found in $PATH)"},
           Case{{"/nonexistent/program"}, "fork/exec /nonexistent/program: no such file or directory"},
           Case{{notExecutable.string()}, "fork/exec " + notExecutable.string() + ": permission denied"},
           Case{{"/bin/echo", std::string("a\0b", 3)}, R"(exec: "/bin/echo": argument 1 holds a NUL byte)"},
       }) {
    // Counted anew for each case, so a descriptor left open is reported with the case that caused
    // it.
    const std::size_t before = openDescriptors();
    auto output = run(c.command);
    ASSERT_FALSE(output) << c.error;
    EXPECT_EQ(output.error().Message(), c.error);
    EXPECT_EQ(openDescriptors(), before) << c.error;
  }
}

TEST_F(ExecCommandTest, TimeLimitKillsTheProgramAndReturnsAtOnce) {
  const std::size_t before = openDescriptors();
  Outcome outcome;
  const auto start = Clock::now();
  asio::co_spawn(io, collect(outcome, system.ExecCommand(recordingPid("exec sleep 30"), 1s)), asio::detached);
  runAll();

  ASSERT_TRUE(outcome.result);
  ASSERT_FALSE(*outcome.result);
  EXPECT_EQ(outcome.result->error().Message(), "process timedout");
  // The lower bound shows that the limit was waited for, the upper one that the result did not
  // wait for the 30 second sleep.
  EXPECT_GE(outcome.at - start, 1s);
  EXPECT_LT(outcome.at - start, 3s);
  const pid_t pid = pidIn(pidFile);
  // Needed before the probe: kill with pid 0 addresses the caller's own process group, so a
  // missing pid file would ask about the wrong processes.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processGone(pid)) << "killed and reaped, no zombie left";
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ExecCommandTest, TimeLimitKillsOnlyTheStartedProcess) {
  // The child keeps the output pipe open; the reaping must not wait for it.
  const auto childPidFile = dir.Path() / "child";
  const std::size_t before = openDescriptors();
  Outcome outcome;
  const auto start = Clock::now();
  // The background sleep inherits standard output, and $! is its pid. The exec then turns the
  // shell into the second sleep under the pid recorded first.
  auto command = recordingPid("sleep 30 & echo $! > " + childPidFile.string() + "; exec sleep 30");
  asio::co_spawn(io, collect(outcome, system.ExecCommand(command, 1s)), asio::detached);
  runAll();
  // Taken after the loop has run dry, so unlike outcome.at it includes the reaping.
  const auto finished = Clock::now();

  const pid_t child = pidIn(childPidFile);
  // Guards the kill below, which with pid 0 would hit the test's own process group. The child is
  // killed before the remaining assertions, so a failure there leaves no sleeper behind.
  ASSERT_GT(child, 0);
  EXPECT_FALSE(processGone(child)) << "the started program's own child lives on";
  ::kill(child, SIGKILL);
  ASSERT_TRUE(outcome.result);
  ASSERT_FALSE(*outcome.result);
  EXPECT_EQ(outcome.result->error().Message(), "process timedout");
  EXPECT_LT(finished - start, 5s) << "the waiting task ended without the child";
  EXPECT_TRUE(processGone(pidIn(pidFile)));
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ExecCommandTest, CancellationKillsTheProgram) {
  auto context = Context::Background(io.get_executor());
  Outcome outcome;
  const auto start = Clock::now();
  // The 60 second limit lies beyond the 20 of runAll, so only the cancellation can end this call
  // in time. A cancelled call must still deliver its error to collect.
  context->Spawn(collect(outcome, system.ExecCommand(recordingPid("exec sleep 30"), 60s)), [](std::exception_ptr) {});
  // The delay leaves the shell time to record its pid before it is killed.
  asio::steady_timer cancelAt(io, 300ms);
  cancelAt.async_wait([&](boost::system::error_code) { context->Cancel(); });
  runAll();

  ASSERT_TRUE(outcome.result);
  ASSERT_FALSE(*outcome.result);
  EXPECT_EQ(outcome.result->error().Message(), "process cancelled");
  EXPECT_LT(outcome.at - start, 3s);
  EXPECT_TRUE(processGone(pidIn(pidFile)));
}

TEST_F(ExecCommandTest, CallsRunSideBySide) {
  constexpr int kCalls = 6;
  // Sized once up front, because each coroutine keeps a reference to its element.
  std::vector<Outcome> outcomes(kCalls);
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    std::vector<std::string> command = {"/bin/sh", "-c", "sleep 1; printf %s \"$0\"", std::to_string(i)};
    asio::co_spawn(io, collect(outcomes[i], system.ExecCommand(command, 10s)), asio::detached);
  }
  runAll();
  // One after another the six calls would take at least 6 seconds; together they need little more
  // than one.
  EXPECT_LT(Clock::now() - start, 4s) << "the calls waited for each other";
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(outcomes[i].result) << i;
    ASSERT_TRUE(*outcomes[i].result) << outcomes[i].result->error().Message();
    EXPECT_EQ(**outcomes[i].result, std::to_string(i));
  }
}

TEST_F(ExecCommandTest, ProgramStartsCleanOfTheAgentsState) {
  // A descriptor without close-on-exec, an ignored and a blocked signal: none
  // of it may reach a host program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const auto previousPipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1;
  sigset_t previousMask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &usr1, &previousMask);

  // An inherited descriptor prints "inherited" first, which fails the hex parsing below. Otherwise
  // sed prints its own blocked and ignored masks, in that order.
  auto output = run({"/bin/sh", "-c",
                     "test -e /proc/self/fd/" + std::to_string(leaked) +
                         " && echo inherited; exec sed -n 's/^Sig\\(Blk\\|Ign\\):\t//p' /proc/self/status"});

  ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
  ::signal(SIGPIPE, previousPipe);
  ::close(leaked);
  ASSERT_TRUE(output) << output.error().Message();
  std::istringstream lines(*output);
  // Signal n is bit n-1 of these masks: an ignored SIGPIPE, number 13, would show as 0x1000.
  std::uint64_t blocked = 0;
  std::uint64_t ignored = 0;
  ASSERT_TRUE(lines >> std::hex >> blocked >> ignored) << *output;
  // Signals 1 to 31 only: the C library keeps its own two above them ignored
  // in every program it spawns.
  EXPECT_EQ(blocked & 0x7fffffff, 0u) << *output;
  EXPECT_EQ(ignored & 0x7fffffff, 0u) << *output;
}

TEST_F(ExecCommandTest, RunawayOutputIsCappedAndFails) {
  const std::string tooMuch = std::to_string(kMaxCommandOutput + 1);
  // One byte over the cap, then a sleep: the program is still running, so the error has to come
  // from the cap and not from its exit or the 10 second limit.
  auto output = run({"/bin/sh", "-c", "head -c " + tooMuch + " /dev/zero; exec sleep 30"});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().Message(),
            "process finished with error standard output exceeds " + std::to_string(kMaxCommandOutput) + " bytes");
}

TEST_F(ExecCommandTest, OutputAtTheCapIsKept) {
  // The cap itself is allowed; only the byte after it fails, as the test above shows.
  auto output = run({"head", "-c", std::to_string(kMaxCommandOutput), "/dev/zero"});
  ASSERT_TRUE(output) << output.error().Message();
  EXPECT_EQ(output->size(), kMaxCommandOutput);
}

}  // namespace
}  // namespace dravik::system

// Docker host command channel against OpenSSH's client: the same commands
// on the same sshd, one at a time and several at a time, measured in the
// same run. bench/run_ssh_bench.sh sets up the server and calls this.
//
// ssh_bench HOST_FACTS_FILE PORT USER KEY KNOWN_HOSTS PROGRAM EXPECTED_BYTES [COMMANDS [PARALLEL]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "system/ssh.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace dravik;
using Clock = std::chrono::steady_clock;

// What one batch of commands cost. runOurs and runSsh fill it alike, so print can compare them
// field by field.
struct Run {
  double seconds = 0;
  // User plus system time: this process's own for the channel, that of the reaped ssh children for
  // OpenSSH.
  double cpuSeconds = 0;
  int failures = 0;
};

// Adds user and system time into seconds, so 1 s and 250000 us give 1.25. The kernel's counters
// only grow, hence callers subtract a reading taken before the batch from one taken after it.
double cpuOf(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Setup {
  std::string facts;
  system::hostProgramsSettings settings;
  std::string program;
  // Output length the channel must return for a command to count as good. The ssh runs send their
  // output to /dev/null and are judged by exit status alone.
  std::size_t expectedBytes = 0;
};

// One of `parallel` lanes taking commands until `left` runs out.
asio::awaitable<void> lane(system::DockerHost& channel, const Setup& setup, int& left, Run& run) {
  while (left > 0) {
    // Claimed before the co_await, because other lanes run while this one is suspended and must
    // not take the same command. No lock is needed: the lanes all run on the one thread inside
    // io.run(). With 5 commands and 2 lanes, each lane takes one, and whichever finishes first
    // takes the third.
    --left;
    std::vector<std::string> command = {setup.program};
    const auto ran = co_await channel.ExecCmd(std::move(command));
    if (ran.error || ran.output.size() != setup.expectedBytes) ++run.failures;
  }
}

Run runOurs(system::DockerHost& channel, asio::io_context& io, const Setup& setup, int commands, int parallel) {
  Run run;
  int left = commands;
  const double cpu = cpuOf(RUSAGE_SELF);
  const auto start = Clock::now();
  // The lanes share `left` and `run` by reference. Both are locals here, which works because
  // io.run() returns only when no work is left, after the lanes have ended.
  for (int i = 0; i < parallel; ++i) asio::co_spawn(io, lane(channel, setup, left, run), asio::detached);
  io.run();
  // A finished run() leaves the context stopped; without the restart the next batch's run() would
  // return at once with nothing done.
  io.restart();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpuSeconds = cpuOf(RUSAGE_SELF) - cpu;
  return run;
}

// Starts one ssh client for one command and returns its pid, or -1 if it could not be started.
// Ignoring the user's and the global configuration keeps the runs repeatable, and BatchMode makes
// ssh fail rather than wait for a password.
pid_t startSsh(const Setup& setup, const std::vector<std::string>& options) {
  const auto& s = setup.settings;
  std::vector<std::string> argv = {"/usr/bin/ssh",
                                   "-F",
                                   "/dev/null",
                                   "-i",
                                   s.sshKeyFile,
                                   "-p",
                                   std::to_string(s.sshPort),
                                   "-o",
                                   "UserKnownHostsFile=" + s.knownHostsFile,
                                   "-o",
                                   "GlobalKnownHostsFile=/dev/null",
                                   "-o",
                                   "StrictHostKeyChecking=yes",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "LogLevel=ERROR"};
  // Extra options have to stand before the destination, since ssh takes what follows it as the
  // remote command.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(s.sshUser + "@127.0.0.1");
  argv.push_back(setup.program);
  std::vector<char*> pointers;
  // These pointers lead into the strings of `argv`, so `argv` must not change from here until the
  // spawn.
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // A pid is not to be relied on after a failed spawn, so it is set back to the -1 that runSsh
  // tests for. Standard error stays inherited, which lets ssh's own messages show.
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs the batch with a new ssh process for each command, keeping up to `parallel` alive: fill the
// free places, wait for one child to exit, fill again.
Run runSsh(const Setup& setup, int commands, int parallel, const std::vector<std::string>& options = {}) {
  Run run;
  const double cpu = cpuOf(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  int started = 0;
  int running = 0;
  while (started < commands || running > 0) {
    while (started < commands && running < parallel) {
      if (startSsh(setup, options) > 0)
        ++running;
      else
        ++run.failures;
      ++started;
    }
    int status = 0;
    // Waits for whichever child ends first. An error here, such as having no children because none
    // could be started, ends the loop, which would otherwise wait for nothing.
    if (::waitpid(-1, &status, 0) < 0) break;
    --running;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++run.failures;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Read after the loop because RUSAGE_CHILDREN covers only children that have been waited for.
  run.cpuSeconds = cpuOf(RUSAGE_CHILDREN) - cpu;
  return run;
}

// OpenSSH's client offers a post-quantum key exchange first, whose key
// generation costs far more CPU than the elliptic curve one that libssh
// agrees on; the second baseline uses that one too.
const std::vector<std::string> kSameKeyExchange = {"-o", "KexAlgorithms=curve25519-sha256"};

void print(const std::string& what, int commands, const Run& ours, const Run& ssh, const Run& sshCurve) {
  // 200 commands in 2.5 s give 80 commands/s; 0.5 s of CPU for them gives 2.5 ms per command.
  const auto rate = [&](const Run& r) { return commands / r.seconds; };
  const auto cpu = [&](const Run& r) { return 1000 * r.cpuSeconds / commands; };
  const auto row = [&](const char* client, const Run& r) {
    std::printf("%-16s %-16s %10.1f %14.2f %9d\n", what.c_str(), client, rate(r), cpu(r), r.failures);
  };
  const auto ratio = [&](const char* against, const Run& r) {
    // The CPU quotient is turned round against the rate quotient so that above 1 favours the
    // channel in both columns: 5 ms for ssh against 2 ms for ours prints 2.50x.
    std::printf("%-16s %-16s %9.2fx %13.2fx\n", what.c_str(), against, rate(ours) / rate(r), cpu(r) / cpu(ours));
  };
  row("channel", ours);
  row("ssh", ssh);
  row("ssh curve25519", sshCurve);
  ratio("ratio ssh", ssh);
  ratio("ratio curve25519", sshCurve);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: %s HOST_FACTS_FILE PORT USER KEY KNOWN_HOSTS PROGRAM EXPECTED_BYTES [COMMANDS [PARALLEL]]\n",
                 argv[0]);
    return 2;
  }
  Setup setup;
  setup.facts = argv[1];
  setup.settings.sshPort = static_cast<std::uint16_t>(std::atoi(argv[2]));
  setup.settings.sshUser = argv[3];
  setup.settings.sshKeyFile = argv[4];
  setup.settings.knownHostsFile = argv[5];
  setup.program = argv[6];
  setup.expectedBytes = static_cast<std::size_t>(std::atol(argv[7]));
  const int commands = argc > 8 ? std::atoi(argv[8]) : 200;
  const int parallel = argc > 9 ? std::atoi(argv[9]) : 16;

  asio::io_context io{1};
  system::DockerHost channel(setup.settings, setup.facts);
  bool initialised = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { initialised = static_cast<bool>(co_await channel.Init()); }, asio::detached);
  // Drives Init to its end before the flag is read; the coroutine writes to it by reference.
  io.run();
  io.restart();
  if (!initialised) {
    std::fprintf(stderr, "the channel did not start\n");
    return 1;
  }

  // Warm-up: the first connections pay for loading keys and libraries.
  static_cast<void>(runOurs(channel, io, setup, 5, 1));
  // Reaps its children before it returns, so the CPU spent here is already in the counter when a
  // measured batch takes its first reading.
  static_cast<void>(runSsh(setup, 5, 1));
  static_cast<void>(runSsh(setup, 5, 1, kSameKeyExchange));

  std::printf("%d commands, each printing %zu bytes; CPU of the client side only\n", commands, setup.expectedBytes);
  std::printf("%-16s %-16s %10s %14s %9s\n", "mode", "client", "commands/s", "CPU ms/command", "failures");
  int failures = 0;
  // Each pass measures the three clients one after another with the same number of lanes, so they
  // never compete with each other for the CPU.
  for (const int lanes : {1, parallel}) {
    const Run ours = runOurs(channel, io, setup, commands, lanes);
    const Run ssh = runSsh(setup, commands, lanes);
    const Run sshCurve = runSsh(setup, commands, lanes, kSameKeyExchange);
    print(lanes == 1 ? "one at a time" : fmt::format("{} at a time", lanes), commands, ours, ssh, sshCurve);
    failures += ours.failures + ssh.failures + sshCurve.failures;
  }
  std::printf("ratio: channel/ssh for commands/s, ssh/channel for CPU (above 1 is better for the channel)\n");
  // One failed command in either mode, by whichever client, makes the exit status 1; the warm-up's
  // failures are not counted.
  const bool failed = failures > 0;
  return failed ? 1 : 0;
}

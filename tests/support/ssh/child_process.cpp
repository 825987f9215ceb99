/*
 * Starts child programs with fork and exec and finds out how they ended. runProcess takes one
 * program to its end: it feeds the input, gathers both output streams through pipes under one
 * deadline, then collects the exit status. BackgroundProcess keeps a child running with its output
 * in a log file, and its pid_ tells whether there is still a child to wait for. Both leave the
 * final wait to reap, which kills a child that outlives its deadline.
 */
#include "tests/support/ssh/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dravik::sshtest {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec, so the executed program holds just the copies dup2 put on
// descriptors 0 to 2. If it also inherited the write end of its own input, it would never see end
// of file there.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int read() const { return ends_[0]; }
  int write() const { return ends_[1]; }
  void closeRead() { closeEnd(0); }
  void closeWrite() { closeEnd(1); }

 private:
  void closeEnd(int which) {
    if (ends_[which] >= 0) {
      ::close(ends_[which]);
      ends_[which] = -1;
    }
  }
  int ends_[2] = {-1, -1};
};

// The result points into `texts`, which must outlive it unchanged. exec needs the closing null
// pointer: two texts give three entries.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

int exitStatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

// Waits for `pid` until `deadline`, then kills it; returns the wait status.
int reap(pid_t pid, Clock::time_point deadline, bool& timedOut) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      return status;
    }
    // Checked after the wait, so a child that has already ended keeps its real status even when
    // the deadline is past.
    if (Clock::now() >= deadline) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ProcessResult runProcess(const ProcessRequest& request) {
  std::vector<std::string> argv = request.argv;
  std::vector<std::string> environment = request.environment;
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> environmentPointers = pointers(environment);
  Pipe input, output, errors;

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::dup2(input.read(), STDIN_FILENO);
    ::dup2(output.write(), STDOUT_FILENO);
    ::dup2(errors.write(), STDERR_FILENO);
    // Groups and gid must change while the process still has its privileges; after setuid it may
    // not do so. A failure here shows as exit status 126 and a failed exec as 127, not as an
    // exception.
    if (request.identity && (::setgroups(0, nullptr) != 0 || ::setgid(request.identity->gid) != 0 ||
                             ::setuid(request.identity->uid) != 0)) {
      ::_exit(126);
    }
    ::execvpe(argvPointers[0], argvPointers.data(), environmentPointers.data());
    ::_exit(127);
  }
  // If the parent kept its write ends of the output pipes, its own reads would never reach end of
  // file.
  input.closeRead();
  output.closeWrite();
  errors.closeWrite();

  const Clock::time_point deadline = Clock::now() + request.timeout;
  ProcessResult result;
  // Small inputs only: they fit the pipe buffer, so writing cannot block.
  if (!request.input.empty()) {
    [[maybe_unused]] const ssize_t written = ::write(input.write(), request.input.data(), request.input.size());
  }
  input.closeWrite();

  pollfd fds[2] = {{output.read(), POLLIN, 0}, {errors.read(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // Worked out anew each round, so the limit covers the whole run: with 60 seconds allowed and
    // 45 gone, poll waits at most 15.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      // Compared with 0 rather than POLLIN because a closed writer can show up as POLLHUP alone;
      // the read then returns 0 and the stream is retired.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // A child may close both streams and run on, so it gets the time left. After a timeout the
  // deadline is now, and reap kills it unless it has just ended.
  result.exitStatus = exitStatusOf(reap(pid, result.timedOut ? Clock::now() : deadline, result.timedOut));
  return result;
}

std::vector<std::string> environmentWithout(const std::vector<std::string>& names) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool removed = false;
    for (const std::string& name : names) {
      // The "=" protects longer names: removing "PATH" leaves "PATHEXT=x" in place.
      removed = removed || text.rfind(name + "=", 0) == 0;
    }
    if (!removed) {
      result.push_back(text);
    }
  }
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& logFile) {
  std::vector<std::string> arguments = argv;
  std::vector<char*> argvPointers = pointers(arguments);
  const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) {
    throw std::runtime_error("cannot open " + logFile + ": " + std::strerror(errno));
  }
  // Taken before the fork: if the parent dies before prctl runs, no death signal comes, but
  // getppid no longer matches and the child quits.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(log);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
      ::_exit(1);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execv(argvPointers[0], argvPointers.data());
    ::_exit(127);
  }
  ::close(log);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGTERM);
    bool timedOut = false;
    reap(pid_, Clock::now() + std::chrono::seconds(5), timedOut);
  }
}

bool BackgroundProcess::running() {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // The wait has collected the child, so its pid may pass to another process; forgetting it
    // keeps the destructor from signalling that one.
    pid_ = -1;
    return false;
  }
  return true;
}

}  // namespace dravik::sshtest

// Runs a program the way a user would, with its output captured in files.
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dravik::testing {

// The constructor forks the child and the destructor reaps it if Wait has not. A set exitStatus_
// means the child is already reaped, so its pid may by then belong to another process.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               const std::filesystem::path& outputDir)
      : stdoutPath_(outputDir / "stdout"), stderrPath_(outputDir / "stderr") {
    pid_ = ::fork();
    // The child leaves this branch only through execv or _exit and so cannot run on into the
    // caller's code. Unlike exit, _exit skips the atexit handlers and stdio buffers copied from
    // the parent.
    if (pid_ == 0) {
      ::umask(022);
      // The output files are opened after this step, so outputDir should be absolute for the
      // parent to read the same files.
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      const int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> args;
      // The pointers borrow from argv, and execv does no PATH search, so argv[0] must be a path.
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ChildProcess() {
    if (!exitStatus_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  // The exit status, or nothing when the program is still running at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exitStatus_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by signal is reported as shells do: SIGTERM is 15, which gives 143.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exitStatus_;
  }

  // Waits until standard output holds `text`; false at the deadline.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Stdout().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string Stdout() const { return read(stdoutPath_); }
  std::string Stderr() const { return read(stderrPath_); }

 private:
  // A file that does not exist yet reads as an empty string, so WaitForOutput may start before the
  // child has opened its output.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path stdoutPath_;
  std::filesystem::path stderrPath_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

}  // namespace dravik::testing

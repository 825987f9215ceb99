#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dravik::sshtest {

struct Identity {
  uid_t uid;
  gid_t gid;
};

struct ProcessRequest {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  std::vector<std::string> environment;
  std::string input;                 // written to standard input, which is then closed
  std::optional<Identity> identity;  // run as this user instead of the caller
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct ProcessResult {
  int exitStatus = -1;  // -1 when the process did not exit normally
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs a program to its end and collects its output; killed at the time limit.
// Throws std::runtime_error when it cannot be started.
ProcessResult runProcess(const ProcessRequest& request);

// This process's environment with the named variables removed.
std::vector<std::string> environmentWithout(const std::vector<std::string>& names);

// A long-running child (a server) with its output in a log file. It gets
// SIGTERM when the test process dies, and is stopped when this object goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& logFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool running();

 private:
  pid_t pid_ = -1;
};

}  // namespace dravik::sshtest

#include "system/start_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
// The armhf sys/pidfd.h declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/errno_text.hpp"

extern char** environ;

namespace dravik::system {
namespace {

class spawnSettings {
 public:
  spawnSettings() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~spawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  spawnSettings(const spawnSettings&) = delete;
  spawnSettings& operator=(const spawnSettings&) = delete;

  // Returns 0 or the errno of the first step that failed.
  int Prepare(int outputWrite) {
    // The pipe goes to 1 before 0 and 2 are opened, in case the agent itself
    // runs without standard input and the pipe got descriptor 0.
    int error = ::posix_spawn_file_actions_adddup2(&actions, outputWrite, STDOUT_FILENO);
    if (!error) error = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!error) error = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Sockets opened by the networking library are not close-on-exec; a
    // host program must not keep the agent's connections alive.
    if (!error) error = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    if (!error) error = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (!error) error = ::posix_spawnattr_setsigdefault(&attributes, &all);
    if (!error) error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return error;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// 0 when `path` names a file this process may run, else the errno saying why not.
int runnable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

// Finds the file to run before spawning, as a shell would: whether the spawn
// itself reports a missing program differs between systems (user-mode
// emulators report it as exit status 127 from the child).
Expected<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (const int error = runnable(program)) return Errorf("fork/exec {}: {}", program, ErrnoText(error));
    return program;
  }
  const char* searchPath = std::getenv("PATH");
  std::string_view directories = searchPath ? searchPath : "/usr/local/bin:/usr/bin:/bin";
  while (!program.empty() && !directories.empty()) {
    const auto colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    directories = colon == std::string_view::npos ? std::string_view() : directories.substr(colon + 1);
    if (directory.empty()) continue;
    std::string candidate = std::string(directory) + "/" + program;
    if (runnable(candidate) == 0) return candidate;
  }
  return Errorf("exec: \"{}\": executable file not found in $PATH", program);
}

}  // namespace

Expected<startedProgram> startProgram(const std::vector<std::string>& command) {
  const std::string& program = command.front();
  // A NUL would silently cut an argument short.
  for (std::size_t i = 0; i < command.size(); ++i)
    if (command[i].find('\0') != std::string::npos)
      return Errorf("exec: \"{}\": argument {} holds a NUL byte", program, i);

  auto path = resolveProgram(program);
  if (!path) return path.error();

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return Errorf("pipe: {}", ErrnoText(errno));
  spawnSettings settings;
  int error = settings.Prepare(pipe[1]);
  pid_t pid = -1;
  if (!error) error = ::posix_spawn(&pid, path->c_str(), &settings.actions, &settings.attributes, argv.data(), environ);
  ::close(pipe[1]);
  if (error) {
    ::close(pipe[0]);
    return Errorf("fork/exec {}: {}", *path, ErrnoText(error));
  }

  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    const int openError = errno;
    // Without a handle to wait on, the program cannot be supervised: end it
    // now; SIGKILL makes the wait short.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(pipe[0]);
    return Errorf("pidfd_open: {}", ErrnoText(openError));
  }
  return startedProgram{pid, pidfd, pipe[0]};
}

}  // namespace dravik::system

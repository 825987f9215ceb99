/*
 * Starts a program with posix_spawn, its standard output and error sent to one freshly truncated
 * file, and returns the child's pid without waiting for it, so reaping the child is left to the
 * caller.
 */
#include "bench/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

namespace dravik::bench {

Expected<pid_t> Spawn(const std::vector<std::string>& args, const std::filesystem::path& output, bool searchPath,
                      char* const* environment) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must come after the open: the actions run in order, so stderr copies the already redirected
  // stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int error = searchPath ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment)
                               : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  // The posix_spawn functions return the error number instead of setting errno.
  if (error != 0) return Errorf("start {}: {}", args[0], std::strerror(error));
  return pid;
}

}  // namespace dravik::bench

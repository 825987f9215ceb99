#include "logging/process_log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "logging/json_formatter.hpp"
#include "logging/logger.hpp"

namespace dravik::logging {
namespace {

constinit std::atomic<Level> currentLevel{Level::info};

// Until the configuration is read the log goes to standard output in the
// agent's format, so start-up lines look like all others.
class ProcessLog {
 public:
  void write(const Entry& entry) {
    std::lock_guard lock(mutex_);
    auto line = formatter_.Format(entry);
    if (!line) {
      report(fmt::format("Failed to format log entry, {}\n", line.error()));
      return;
    }
    if (!writeLocked(*line)) report(fmt::format("Failed to write to log, {}\n", std::strerror(errno)));
  }

  void setOutput(int fd) {
    int replaced = -1;
    {
      std::lock_guard lock(mutex_);
      if (fd_ != STDOUT_FILENO) replaced = fd_;
      fd_ = fd;
    }
    if (replaced >= 0) ::close(replaced);
  }

  void writeToStdout(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
    writeAll(STDOUT_FILENO, text);
  }

 private:
  bool writeLocked(std::string_view line) {
    // Text other code left in stdio's buffer comes first.
    if (fd_ == STDOUT_FILENO) std::fflush(stdout);
    return writeAll(fd_, line);
  }

  static void report(std::string_view text) { writeAll(STDERR_FILENO, text); }

  std::mutex mutex_;
  const JSONFormatter formatter_{.DisableHTMLEscape = true};
  int fd_ = STDOUT_FILENO;
};

// Never destroyed: threads and static destructors may still log while the
// process exits.
ProcessLog& processLog() {
  static auto& log = *new ProcessLog;
  return log;
}

}  // namespace

bool IsEnabled(Level level) { return level <= currentLevel.load(std::memory_order_relaxed); }

void setLevel(Level level) { currentLevel.store(level, std::memory_order_relaxed); }

void writeEntry(const Entry& entry) { processLog().write(entry); }

void useStdout() { processLog().setOutput(STDOUT_FILENO); }

void useFile(int fd) { processLog().setOutput(fd); }

void writeStdout(std::string_view text) { processLog().writeToStdout(text); }

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace dravik::logging

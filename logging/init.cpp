/*
 * Applies the log settings: first where entries go, then which levels pass. Init appends to the
 * configured file, or uses standard output when no path is set or the file cannot be opened.
 * SetLoggerLevel closes that sequence and can also be called alone to change the level later.
 */
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "logging/process_log.hpp"

namespace dravik::logging {
namespace {

// The error text in the form "open /var/log/x.log: permission denied".
std::string openErrorText(const std::string& path, int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fmt::format("open {}: {}", path, reason);
}

std::string upperCase(std::string word) {
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

}  // namespace

void Init(settingsInterface& settings) {
  const std::string path = settings.GetLogFile();
  if (path.empty()) {
    useStdout();
  } else {
    // Written before the open, so the path is shown even when opening fails.
    writeStdout(path + "\n");
    // Close-on-exec: the host programs the agent runs must not inherit the log.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      writeStdout(fmt::format("error opening file: {}", openErrorText(path, errno)));
      useStdout();
    } else {
      useFile(fd);
      writeStdout(fmt::format("Logs will be available at : {}\n", path));
    }
  }
  // Comes last so that a complaint about the level word is logged after the output is chosen.
  SetLoggerLevel(settings);
}

void SetLoggerLevel(settingsInterface& settings) {
  const std::string word = settings.GetLogLevel();
  const std::string upper = upperCase(word);
  if (upper == "INFO") {
    setLevel(Level::info);
  } else if (upper == "DEBUG") {
    // DEBUG selects the trace level.
    setLevel(Level::trace);
  } else if (upper == "ERROR") {
    setLevel(Level::error);
  } else {
    // An empty or unknown word such as "warn" ends here, is quoted as configured, and leaves the
    // level at error.
    PlainLog(fmt::format("ERROR: Not supported log level --{}--", word));
    setLevel(Level::error);
  }
}

}  // namespace dravik::logging

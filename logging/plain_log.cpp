/*
 * Stamps a text with the local time and writes it straight to standard error, whatever level or
 * output the log has.
 */
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "logging/process_log.hpp"

namespace dravik::logging {

void PlainLog(std::string_view text) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm t{};
  localtime_r(&now, &t);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.tm_year + 1900, t.tm_mon + 1,
                                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line += text;
  if (!line.ends_with('\n')) line += '\n';
  static std::mutex mutex;
  // Held across writeAll, which may need several writes, so lines from two callers cannot mix.
  std::lock_guard lock(mutex);
  writeAll(STDERR_FILENO, line);
}

}  // namespace dravik::logging

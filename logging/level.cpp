/*
 * Turns a severity into its word for the log; a value outside the enumerators falls past the
 * switch and gives "unknown".
 */
#include "logging/level.hpp"

namespace dravik::logging {

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::panic: return "panic";
    case Level::fatal: return "fatal";
    case Level::error: return "error";
    case Level::warning: return "warning";
    case Level::info: return "info";
    case Level::debug: return "debug";
    case Level::trace: return "trace";
  }
  return "unknown";
}

}  // namespace dravik::logging

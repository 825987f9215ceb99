// The logger every file of system/ writes through, named "system".
#pragma once

#include "logging/logger.hpp"

namespace dravik::system {

// Looked up once: the lookup takes a lock, and the event path logs per event.
inline const logging::Logger& log() {
  static const logging::Logger& logger = logging::GetLogger("system");
  return logger;
}

}  // namespace dravik::system

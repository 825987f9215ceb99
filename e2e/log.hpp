// The logger every file of e2e/ writes through, named "e2e".
#pragma once

#include "logging/logger.hpp"

namespace dravik::e2e {

// Looked up once: the lookup takes a lock, and the event path logs per event.
inline const logging::Logger& log() {
  static const logging::Logger& logger = logging::GetLogger("e2e");
  return logger;
}

}  // namespace dravik::e2e

// The logger every file of agent/ writes through, named "agent".
#pragma once

#include "logging/logger.hpp"

namespace dravik::agent {

// Looked up once: the lookup takes a lock, and the event path logs per event.
inline const logging::Logger& log() {
  static const logging::Logger& logger = logging::GetLogger("agent");
  return logger;
}

}  // namespace dravik::agent

// The logger every file of system/ writes through, named "system".
#pragma once

#include "logging/logger.hpp"

namespace dravik::system {

inline const logging::Logger& log() { return logging::GetLogger("system"); }

}  // namespace dravik::system

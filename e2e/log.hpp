// The logger every file of e2e/ writes through, named "e2e".
#pragma once

#include "logging/logger.hpp"

namespace dravik::e2e {

inline const logging::Logger& log() { return logging::GetLogger("e2e"); }

}  // namespace dravik::e2e

// The logger every file of agent/ writes through, named "agent".
#pragma once

#include "logging/logger.hpp"

namespace dravik::agent {

inline const logging::Logger& log() { return logging::GetLogger("agent"); }

}  // namespace dravik::agent

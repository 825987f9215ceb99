#pragma once

#include <cstdint>
#include <string_view>

namespace dravik::logging {

// From most to least severe; an entry is written when its level is at least
// as severe as the logger's.
enum class Level : std::uint8_t { panic, fatal, error, warning, info, debug, trace };

// The word written under "level": "panic" ... "trace", or "unknown".
std::string_view LevelWord(Level level);

}  // namespace dravik::logging

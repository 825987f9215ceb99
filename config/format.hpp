// Which syntax a configuration file is written in, told by its file name.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace dravik::config {

enum class Format { yaml, json };

// ".yml" and ".yaml" name YAML, ".json" names JSON, in any letter case.
Expected<Format> formatOf(std::string_view path);

}  // namespace dravik::config

// A list of texts as the log writes one: "[a b c]".
#pragma once

#include <span>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dravik::logging {

inline std::string ListText(std::span<const std::string> items) { return fmt::format("[{}]", fmt::join(items, " ")); }

}  // namespace dravik::logging

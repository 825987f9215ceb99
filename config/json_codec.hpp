// The configuration file in JSON.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/document.hpp"

namespace dravik::config {

// Overwrites the members of `document` that `text` names; on an error
// `document` may be half updated, so callers parse into a copy.
Expected<void> readJson(std::string_view text, Document& document);

// Compact, members in declaration order, map keys sorted.
Expected<std::string> writeJson(const Document& document);

}  // namespace dravik::config

// Parsing JSON text the agent did not write: answers of the controller,
// messages of the management server, documents nested as texts.
#pragma once

#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace dravik {

// Parses a whole document. Numbers with a fraction or an exponent are read
// with correct rounding, documents may nest deeper than Boost's default
// limit, and stray bytes inside texts do not cost the document. Never throws.
Expected<boost::json::value> ParseJSON(std::string_view text, boost::json::storage_ptr storage = {});

}  // namespace dravik

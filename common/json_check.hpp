// Checking that a text is one JSON document without building its value: a
// text relayed as it is only needs to be known valid, and building a value
// to throw it away allocates for every member.
#pragma once

#include <string_view>

#include <boost/json/parse_options.hpp>

#include "common/error.hpp"

namespace dravik {

// Fails with the message Boost.JSON's parse() gives for the same text and
// options.
Expected<void> CheckJSON(std::string_view text, const boost::json::parse_options& options);

}  // namespace dravik

// Writes JSON values as text. Boost.JSON's own serializer prints doubles in
// exponent form (1.5E0); everything this system writes goes through here so
// numbers print in shortest round-trip form (1.5, 100, 1e+21) and strings are
// escaped the same way everywhere.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace dravik {

struct JsonTextOptions {
  bool sortKeys = false;   // objects in key order instead of insertion order
  bool escapeHTML = true;  // write <, > and & as \u003c, \u003e, \u0026
  bool indent = false;     // two-space indentation, one member per line
};

// Appends `value` to `out`. Fails only on a number JSON cannot hold (NaN, infinity).
Expected<void> AppendJson(std::string& out, const boost::json::value& value, const JsonTextOptions& options = {});

Expected<std::string> ToJson(const boost::json::value& value, const JsonTextOptions& options = {});

// Appends a number as AppendJson writes it: integers as integers, others in
// shortest round-trip form, fixed notation between 1e-6 and 1e21 and exponent
// notation outside (1e-7, 1e+21). Fails on NaN and infinity.
Expected<void> AppendJsonDouble(std::string& out, double d);

// Appends `text` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text, bool escapeHTML = true);

}  // namespace dravik

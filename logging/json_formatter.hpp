// Turns a log entry into one JSON line.
#pragma once

#include <functional>
#include <map>
#include <source_location>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/error.hpp"
#include "logging/entry.hpp"

namespace dravik::logging {

// The keys the formatter writes itself; `FieldMap` may rename them.
inline constexpr std::string_view kFieldKeyTime = "time";
inline constexpr std::string_view kFieldKeyMsg = "msg";
inline constexpr std::string_view kFieldKeyLevel = "level";
inline constexpr std::string_view kFieldKeyFunc = "func";
inline constexpr std::string_view kFieldKeyFile = "file";
// Reserved for the logger's reports about its own faults.
inline constexpr std::string_view kFieldKeyLoggingError = "logging_error";

// The "func" and "file" values of a line.
struct CallerText {
  std::string function;
  std::string file;
};

struct JSONFormatter {
  // strftime layout of "time", in local time; empty means RFC 3339 with whole
  // seconds and a numeric zone ("2024-05-01T12:00:00+02:00", "Z" for UTC).
  std::string TimestampFormat{};
  bool DisableTimestamp = false;
  // Write <, > and & as they are instead of as \u003c, \u003e, \u0026.
  bool DisableHTMLEscape = false;
  // When set, the entry's fields are nested under this key.
  std::string DataKey{};
  // Renames of the keys above.
  std::map<std::string, std::string, std::less<>> FieldMap{};
  // Replaces the computed "func" and "file" values; an empty value leaves its key out.
  std::function<CallerText(const std::source_location&)> CallerPrettyfier{};
  // Two-space indentation.
  bool PrettyPrint = false;

  // The line for `entry`, ending in exactly one line end.
  Expected<std::string> Format(const Entry& entry) const;

 private:
  std::string_view resolve(std::string_view key) const;
  void prefixFieldClashes(boost::json::object& data, bool hasCaller) const;
};

}  // namespace dravik::logging

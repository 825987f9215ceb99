// One log entry as the logger hands it to the formatter.
#pragma once

#include <chrono>
#include <optional>
#include <source_location>
#include <string>

#include <boost/json/object.hpp>

#include "logging/level.hpp"

namespace dravik::logging {

struct Entry {
  boost::json::object data;                    // the fields of the logger that wrote it
  std::chrono::system_clock::time_point time;  // when it was made
  Level level = Level::info;
  std::string message;
  std::optional<std::source_location> caller;  // absent when the caller is not known
};

}  // namespace dravik::logging

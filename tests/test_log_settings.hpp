// Log settings of the fixtures that read back what the code logged: every
// level, to `file` (standard output while it is empty).
#pragma once

#include <string>

#include "logging/settings_interface.hpp"

namespace dravik {

struct TestLogSettings : logging::settingsInterface {
  std::string file;
  std::string GetLogFile() override { return file; }
  std::string GetLogLevel() override { return "DEBUG"; }
};

}  // namespace dravik

// What the log reads from the configuration.
#pragma once

#include <string>

namespace dravik::logging {

class settingsInterface {
 public:
  virtual ~settingsInterface() = default;
  virtual std::string GetLogFile() = 0;
  virtual std::string GetLogLevel() = 0;
};

}  // namespace dravik::logging

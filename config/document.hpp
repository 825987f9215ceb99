// The content of the configuration file. Members are declared in the order
// they are written; zero or empty means "not set" for every member that has a
// default, the getters of Configuration fill the defaults in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace dravik::config {

struct QzsConfig {
  std::string VantrelID;
  std::string URL;
  std::optional<bool> Enabled;  // absent means enabled

  bool operator==(const QzsConfig&) const = default;
};

struct ConnectionTimeoutInSec {
  std::uint16_t Short = 0;
  std::uint16_t Long = 0;
  std::uint8_t RetryCount = 0;

  bool operator==(const ConnectionTimeoutInSec&) const = default;
};

struct Log {
  std::string File;
  std::string Level;

  bool operator==(const Log&) const = default;
};

struct Document {
  QzsConfig Management;
  config::ConnectionTimeoutInSec ConnectionTimeoutInSec;
  std::string APIServiceURL;
  std::map<std::string, std::string> NanoServiceURL;
  config::Log Log;

  bool operator==(const Document&) const = default;
};

}  // namespace dravik::config

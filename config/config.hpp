// The agent's configuration: one object for the whole process, loaded from
// and saved to one YAML or JSON file. Getters of values with a default store
// the default when the value is not set, so the next save writes it.
//
// Like the rest of the agent, it is used on the I/O thread only (see
// common/context.hpp): no operation waits, so none sees another half done.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "agent/config_interface.hpp"
#include "common/error.hpp"
#include "config/document.hpp"
#include "logging/settings_interface.hpp"

namespace dravik::config {

class Configuration final : public agent::configInterface, public logging::settingsInterface {
 public:
  Configuration() = default;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Keys the file names overwrite the values held, keys it leaves out keep
  // them, map entries are added. On any error nothing changes, not even the
  // path that SaveConfig writes to.
  Expected<void> LoadConfig(const std::string& path);
  // Echoes the text to standard output, then replaces the file in one step:
  // after a failure the previous file is still intact. A text that a load
  // would refuse, or read back as other values, is neither echoed nor written.
  Expected<void> SaveConfig() override;

  std::string GetVantrelID() override;
  void SetVantrelID(const std::string& id) override;
  // When no URL is set, stores and saves kDefaultManagementURL.
  std::string GetManagementURL() override;
  void SetManagementURL(const std::string& url) override;
  std::uint8_t GetConnectionRetry() override;
  std::chrono::seconds GetShortTimeoutInSec() override;
  std::chrono::seconds GetLongTimeoutInSec() override;
  bool IsManagementEnabled() override;
  std::string GetLogFile() override;
  std::string GetLogLevel() override;
  // Saves at once; the level is kept in memory even when that fails.
  Expected<void> SetLogLevel(const std::string& level) override;

  std::string APIServiceURL() const;
  std::map<std::string, std::string> NanoServiceURL() const;

 private:
  std::string path_;
  Document document_;
};

}  // namespace dravik::config

// The configuration as the agent sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace dravik::agent {

class configInterface {
 public:
  virtual ~configInterface() = default;
  virtual std::string GetVantrelID() = 0;
  virtual std::uint8_t GetConnectionRetry() = 0;
  virtual std::chrono::seconds GetLongTimeoutInSec() = 0;
  virtual std::string GetManagementURL() = 0;
  virtual std::chrono::seconds GetShortTimeoutInSec() = 0;
  virtual bool IsManagementEnabled() = 0;
  virtual Expected<void> SaveConfig() = 0;
  virtual void SetVantrelID(const std::string& id) = 0;
  // Saves at once; the level is kept in memory whatever the save's outcome,
  // which callers may ignore.
  virtual Expected<void> SetLogLevel(const std::string& level) = 0;
  virtual void SetManagementURL(const std::string& url) = 0;
};

}  // namespace dravik::agent

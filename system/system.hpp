// The agent's window on the host it runs on: build settings, the host's
// interface addresses and local programs. It keeps no state of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/system_interface.hpp"
#include "common/error.hpp"
#include "e2e/system_interface.hpp"
#include "system/host_facts.hpp"

namespace dravik::system {

class System : public agent::systemInterface, public e2e::systemInterface {
 public:
  // `systemInfoFile` is the host facts file; tests point it elsewhere.
  explicit System(std::filesystem::path systemInfoFile = std::filesystem::path(kSystemInfoFile));

  // The build's deployment, "external" when the build left it empty.
  std::string GetDeployment() const override;
  // The build's version, "dev" when the build left it empty.
  std::string GetVersion() const override;

  boost::asio::awaitable<Expected<std::string>> ExecCommand(std::vector<std::string> command,
                                                            std::chrono::seconds timeout) override;

  // The addresses of "eth0" or "eth1" (in any letter case), read afresh.
  Expected<e2e::IPv4Addr> GetIPv4Addr(const std::string& iface) const override;
  Expected<e2e::IPv6Addr> GetIPv6Addr(const std::string& iface) const override;

  // The whole host facts file, read afresh; a failure is logged here.
  Expected<systemInfoStruct> getSystemInfo() const;

 private:
  // The facts of `iface`, or why there are none.
  Expected<ifaceStruct> ifaceRecord(const std::string& iface) const;

  std::filesystem::path systemInfoFile_;
};

}  // namespace dravik::system

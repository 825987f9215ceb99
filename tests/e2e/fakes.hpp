#pragma once

#include <string>

#include "e2e/system_interface.hpp"

namespace dravik::e2e::testing {

// Host services that only report the deployment.
struct FakeSystem : systemInterface {
  explicit FakeSystem(std::string deployment) : deployment(std::move(deployment)) {}

  boost::asio::awaitable<Expected<std::string>> ExecCommand(std::vector<std::string>, std::chrono::seconds) override {
    co_return Error("no host commands in this test");
  }
  std::string GetDeployment() const override { return deployment; }
  Expected<IPv4Addr> GetIPv4Addr(const std::string&) const override { return Error("no addresses in this test"); }
  Expected<IPv6Addr> GetIPv6Addr(const std::string&) const override { return Error("no addresses in this test"); }

  std::string deployment;
};

}  // namespace dravik::e2e::testing

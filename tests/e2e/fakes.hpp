/*
 * Stands in for the host and the docker-host channel, so that tests touch no real machine. Both
 * fakes keep the commands they are given in call order and answer at once from plain fields, which
 * a test reads or changes between calls.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "e2e/docker_host_interface.hpp"
#include "e2e/system_interface.hpp"

namespace dravik::e2e::testing {

// Host services that report the deployment, record the commands they are
// asked to run and give the answers a test sets.
struct FakeSystem : systemInterface {
  explicit FakeSystem(std::string deployment) : deployment(std::move(deployment)) {}

  // The timeout is recorded, not waited for. The result is copied out, so one commandResult
  // answers each later command until a test replaces it.
  boost::asio::awaitable<Expected<std::string>> ExecCommand(std::vector<std::string> command,
                                                            std::chrono::seconds timeout) override {
    commands.emplace_back(std::move(command), timeout);
    co_return commandResult;
  }
  std::string GetDeployment() const override { return deployment; }
  Expected<IPv4Addr> GetIPv4Addr(const std::string& iface) const override {
    // An address alone is not enough: a test must also name its interface in ipv4Iface, or the
    // lookup still fails.
    return iface == ipv4Iface ? ipv4 : Error("no addresses in this test");
  }
  Expected<IPv6Addr> GetIPv6Addr(const std::string& iface) const override {
    return iface == ipv6Iface ? ipv6 : Error("no addresses in this test");
  }

  std::string deployment;
  std::vector<std::pair<std::vector<std::string>, std::chrono::seconds>> commands;
  // Failure is the default, so a test that needs a working command sets a result first.
  Expected<std::string> commandResult = Error("no host commands in this test");
  std::string ipv4Iface;
  Expected<IPv4Addr> ipv4 = Error("no addresses in this test");
  std::string ipv6Iface;
  Expected<IPv6Addr> ipv6 = Error("no addresses in this test");
};

// A docker-host channel that counts its starts and runs nothing.
struct FakeDockerHost : dockerHostInterface {
  boost::asio::awaitable<Expected<void>> Init() override {
    ++inits;
    co_return Expected<void>();
  }
  boost::asio::awaitable<CmdOutput> ExecCmd(std::vector<std::string> command) override {
    commands.push_back(std::move(command));
    co_return CmdOutput{"", Error("no host commands in this test")};
  }
  HostVersion GetHostVersion() const override { return {}; }

  int inits = 0;
  std::vector<std::vector<std::string>> commands;
};

}  // namespace dravik::e2e::testing

// Adapters whose agent resources run real programs: stand-in host programs
// run locally, or on a stand-in docker host over SSH.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/system_interface.hpp"
#include "system/system.hpp"
#include "tests/e2e/e2e_fixture.hpp"

namespace dravik::e2e::testing {

// The real host services, in the deployment a test chooses.
struct DeploymentSystem : systemInterface {
  DeploymentSystem(std::string deployment, std::filesystem::path factsFile)
      : deployment(std::move(deployment)), host(std::move(factsFile)) {}

  boost::asio::awaitable<Expected<std::string>> ExecCommand(std::vector<std::string> command,
                                                            std::chrono::seconds timeout) override {
    return host.ExecCommand(std::move(command), timeout);
  }
  std::string GetDeployment() const override { return deployment; }
  Expected<IPv4Addr> GetIPv4Addr(const std::string& iface) const override { return host.GetIPv4Addr(iface); }
  Expected<IPv6Addr> GetIPv6Addr(const std::string& iface) const override { return host.GetIPv6Addr(iface); }

  std::string deployment;
  system::System host;
};

// A stand-in host program's body (for /bin/sh) that writes its arguments,
// each followed by a NUL byte, to `file`.
inline std::string RecordArgumentsTo(const std::string& file) {
  return R"(for argument in "$@"; do printf '%s\0' "$argument"; done > ')" + file + "'";
}

// The arguments a program of RecordArgumentsTo wrote.
inline std::vector<std::string> RecordedArguments(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

class AgentAPITest : public E2ETest {
 protected:
  // An agent resource's answer: these paths never fail at the calling
  // convention's level.
  http::Response call(E2E& e2e, std::string path, std::string method, std::string body = "") {
    auto response = invokeAPI(e2e, std::move(path), std::move(method), std::move(body));
    EXPECT_TRUE(response) << (response ? "" : response.error().Message());
    return response ? std::move(*response) : http::Response{};
  }
};

}  // namespace dravik::e2e::testing

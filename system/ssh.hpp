// The command channel to the docker host (external deployment): each command
// runs over a connection of its own, as the login of the host programs
// settings, on a small pool of threads of the channel's own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "e2e/docker_host_interface.hpp"
#include "system/host_facts.hpp"
#include "system/host_programs.hpp"
#include "system/ssh_private_key.hpp"
#include "system/worker_pool.hpp"

namespace dravik::system {

// Commands that run side by side; more wait for one of them to end. A
// command holds its thread for as long as the host program runs: eight let
// long backups, restores and upgrades run while quick status reads still get
// through, and stay below the ten unauthenticated connections beyond which
// the host's sshd by default starts to drop new ones. Threads start as
// commands need them.
inline constexpr std::size_t kDockerHostThreads = 8;

class DockerHost : public e2e::dockerHostInterface {
 public:
  // `systemInfoFile` is the host facts file; tests point it elsewhere.
  explicit DockerHost(hostProgramsSettings settings,
                      std::filesystem::path systemInfoFile = std::filesystem::path(kSystemInfoFile));

  // Takes the host's address from the host facts and reads the login key;
  // without the key every command is refused.
  boost::asio::awaitable<Expected<void>> Init() override;
  // Cancelling the awaiting coroutine closes the command's connection and
  // returns "process cancelled" at once.
  boost::asio::awaitable<e2e::CmdOutput> ExecCmd(std::vector<std::string> command) override;
  // From the host facts file, read afresh.
  e2e::HostVersion GetHostVersion() const override;

 private:
  hostProgramsSettings settings_;
  std::filesystem::path systemInfoFile_;
  std::string gwBridgeIP_;
  std::optional<sshPrivateKey> gwBridgeSSHConfig_;  // the login key, once read
  workerPool workers_;
};

std::shared_ptr<e2e::dockerHostInterface> NewDockerHost(
    const hostProgramsSettings& settings,
    std::filesystem::path systemInfoFile = std::filesystem::path(kSystemInfoFile));

}  // namespace dravik::system

// One command on the docker host: its own TCP connection, SSH handshake,
// host key check, login and session, all closed when it ends. Runs on a
// worker thread (the calls block) and logs as it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "e2e/docker_host_interface.hpp"
#include "system/ssh_private_key.hpp"
#include "system/worker_pool.hpp"

namespace dravik::system {

struct sshTarget {
  std::string host;  // numeric address; empty when the host facts did not give one
  std::uint16_t port = 22;
  std::string user;
  std::string knownHostsFile;
  std::chrono::seconds connectTimeout{10};
  sshPrivateKey key;
};

class remoteCommand : public blockingJob {
 public:
  // `line` is sent as it is; `loggedLine` stands for it in the log.
  remoteCommand(sshTarget target, std::string line, std::string loggedLine);
  ~remoteCommand() override;

  void Run() override;
  // Shuts the connection down, so that whatever libssh waits for fails at
  // once; nothing is logged from then on.
  void Abandon() override;

  // What the command printed, and its failure if it failed; read it once Run
  // has returned.
  e2e::CmdOutput& Outcome() { return outcome_; }

 private:
  class connection;

  Expected<void> connect(connection& to);
  bool adopt(int socket);
  bool abandoned();
  void closeSocket();

  sshTarget target_;
  std::string line_;
  std::string loggedLine_;
  e2e::CmdOutput outcome_;

  std::mutex mutex_;
  // The agent's own descriptor of the connection (libssh works on a
  // duplicate): open until Run ends, so that a shutdown from another thread
  // never meets a reused descriptor number.
  int socket_ = -1;
  bool abandoned_ = false;
};

}  // namespace dravik::system

// Where the host's maintenance programs live and how the docker host that
// runs them is reached: one record, so that tests can point every part of it
// at stand-ins.
//
// The docker host's SSH key is verified, never trusted on first use: it must
// be listed in `knownHostsFile`, an OpenSSH known-hosts file. The host's
// tooling writes it when it provisions the container, beside the login key,
// either with "ssh-keyscan -p 22 <bridge address> > FILE" run on the host or
// by turning each /etc/ssh/ssh_host_*_key.pub into a line
// "<bridge address> <key type> <key>" ("[<address>]:<port> ..." for a port
// other than 22).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace dravik::system {

struct hostProgramsSettings {
  // The login on the docker host.
  std::string sshUser = "internal";
  // An unencrypted private key, PEM or OpenSSH encoded.
  std::string sshKeyFile = "/etc/ssl/private/nginx.key";
  std::uint16_t sshPort = 22;
  std::string knownHostsFile = "/etc/ssl/private/docker_host.known_hosts";
  // Bounds the connection, handshake and login; never the command itself.
  std::chrono::seconds sshConnectTimeout{10};

  // Put before each privileged host program.
  std::string privilegePrefix = "sudo";
  // The host programs of the onboard deployment, run locally.
  std::string onboardProgramDir = "/usr/sbin";
  // The service supervisor's control program, which restarts the controller.
  std::string serviceControl = "/usr/bin/sv";
  // The host programs of the external deployment, run on the docker host.
  std::string dockerHostProgramDir = "/srv/bin/ops";

  // Where the host programs leave the files and status files of system
  // operations: onboard, and as the agent's container sees the docker
  // host's directory.
  std::string onboardWorkDir = "/tmp";
  std::string dockerHostWorkDir = "/shared/host/tmp";
};

}  // namespace dravik::system

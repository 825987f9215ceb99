#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ssh/child_process.hpp"

namespace dravik::sshtest {

// A real OpenSSH server with SFTP on a free loopback port, with its own
// configuration and a freshly generated ed25519 host key kept in `directory`.
// Password and key login work for local accounts. Needs root.
class SshServer {
 public:
  // `settings` are sshd_config lines that take precedence over the defaults.
  explicit SshServer(const std::string& directory, const std::vector<std::string>& settings = {});

  unsigned int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // The host key as a known-hosts line would carry it: "ssh-ed25519 AAAA...".
  const std::string& hostKey() const { return hostKey_; }

 private:
  unsigned int port_ = 0;
  std::string hostKey_;
  std::unique_ptr<BackgroundProcess> process_;
};

// The sshd process that `pid` runs under (the one serving its connection),
// -1 when there is none.
pid_t sshdProcessAbove(pid_t pid);

// A loopback TCP port that nothing listens on at the moment of the call.
unsigned int freeLoopbackPort();

// Generates an ed25519 key pair at `privateKeyFile` and returns the public key
// as "ssh-ed25519 AAAA...".
std::string generateHostKey(const std::string& privateKeyFile);

// Generates a key pair without passphrase at `privateKeyFile`, of the kind
// that the ssh-keygen options `kind` ask for ({"-t", "rsa", "-m", "PEM"}), and
// returns the public key as "TYPE AAAA...".
std::string generateKeyPair(const std::string& privateKeyFile, const std::vector<std::string>& kind);

}  // namespace dravik::sshtest

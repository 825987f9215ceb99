#pragma once

#include <memory>
#include <string>

#include "child_process.hpp"

namespace dravik::dropcheck::test {

// A real OpenSSH server with SFTP on a free loopback port, with its own
// configuration and a freshly generated ed25519 host key kept in `directory`.
// Password login works for local accounts. Needs root.
class SshServer {
 public:
  explicit SshServer(const std::string& directory);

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

// A loopback TCP port that nothing listens on at the moment of the call.
unsigned int freeLoopbackPort();

// Generates an ed25519 key pair at `privateKeyFile` and returns the public key
// as "ssh-ed25519 AAAA...".
std::string generateHostKey(const std::string& privateKeyFile);

}  // namespace dravik::dropcheck::test

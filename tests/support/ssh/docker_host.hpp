#pragma once

#include <memory>
#include <string>
#include <vector>

#include "system/host_programs.hpp"
#include "tests/support/ssh/ssh_server.hpp"
#include "tests/support/ssh/test_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace dravik::sshtest {

// A stand-in docker host on loopback: a real sshd, a throwaway account that
// logs in with a key made for it, and a folder of stand-in host programs
// (shell scripts) the account may run. Needs root.
//
//   TestDockerHost host;
//   host.AddAnsweringProgram("internal_ntp_settings", "{\"error\": {\"message\": \"no\"}}", 1);
//   system::DockerHost channel(host.Settings(), host.FactsFile());
class TestDockerHost {
 public:
  struct Options {
    std::string shell = "/bin/sh";  // the account's login shell
    std::string tag = "d";          // tells apart the accounts of one test process
    std::vector<std::string> sshdSettings = {};
  };
  TestDockerHost();
  explicit TestDockerHost(const Options& options);

  // Writes the program `name` into the programs folder, a /bin/sh script
  // running `script`, and returns its path.
  std::string AddProgram(const std::string& name, const std::string& script) const;
  // A program that prints `output` byte for byte and exits with `status`.
  std::string AddAnsweringProgram(const std::string& name, const std::string& output, int status = 0) const;
  // A program that prints each of its arguments followed by a NUL byte.
  std::string AddArgumentsRecorder(const std::string& name) const;

  // A new key pair of the kind `kind` asks of ssh-keygen, allowed to log in;
  // returns the private key's file.
  std::string AuthorizeNewKey(const std::string& name, const std::vector<std::string>& kind) const;

  // Everything pointed at this host: its account, key, port and known-hosts
  // file, and the programs folder for both deployments' programs, with "env"
  // standing in for the privilege prefix (it runs the program unchanged).
  system::hostProgramsSettings Settings() const;
  // A host facts file giving 127.0.0.1 as the bridge address, and the
  // version record below.
  const std::string& FactsFile() const { return factsFile_; }
  static constexpr const char* kOva = "ova-2.1";
  static constexpr const char* kPatch = "patch-7";

  // A folder the account may write to, for what the programs leave behind.
  const std::string& Scratch() const { return scratch_; }
  const std::string& ProgramDir() const { return programDir_; }
  const std::string& ClientKeyFile() const { return clientKey_; }
  const std::string& KnownHostsFile() const { return knownHosts_; }
  const SshServer& Server() const { return *server_; }
  const TestUser& User() const { return *user_; }

 private:
  std::unique_ptr<testing::TempDir> base_;
  std::unique_ptr<TestUser> user_;
  std::unique_ptr<SshServer> server_;
  std::string programDir_;
  std::string scratch_;
  std::string clientKey_;
  std::string knownHosts_;
  std::string factsFile_;
};

}  // namespace dravik::sshtest

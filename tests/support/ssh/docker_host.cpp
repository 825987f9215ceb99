/*
 * Builds a docker host on loopback out of a temporary directory, an account, an sshd and shell
 * scripts that play the host programs. The constructor's order matters: the client key comes
 * before the account that authorizes it, and the server before the known-hosts file that records
 * its port and host key. Tests then add programs to the shared folder and hand Settings() to the
 * code under test. The base directory is the first member, so it is destroyed after the server and
 * the account that live in it.
 */
#include "tests/support/ssh/docker_host.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace dravik::sshtest {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& content, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

}  // namespace

TestDockerHost::TestDockerHost() : TestDockerHost(Options{}) {}

TestDockerHost::TestDockerHost(const Options& options)
    : base_(std::make_unique<testing::TempDir>(kTempDirectoryPrefix)) {
  const std::string base = base_->Path().string();
  // The account reaches its home and the programs through the base.
  fs::permissions(base, fs::perms(0755));
  clientKey_ = base + "/client_key";
  const std::string publicKey = generateKeyPair(clientKey_, {"-t", "rsa", "-b", "2048", "-m", "PEM"});
  user_ = std::make_unique<TestUser>(
      base + "/home", TestUserOptions{.shell = options.shell, .authorizedKey = publicKey, .tag = options.tag});
  fs::create_directory(base + "/sshd");
  // A copy, so that the line added below follows the caller's; a MaxStartups among the caller's
  // settings is read first and wins.
  std::vector<std::string> settings = options.sshdSettings;
  // Commands run side by side, each with a connection of its own.
  settings.push_back("MaxStartups 100");
  server_ = std::make_unique<SshServer>(base + "/sshd", settings);

  programDir_ = base + "/programs";
  fs::create_directory(programDir_);
  fs::permissions(programDir_, fs::perms(0755));
  scratch_ = base + "/scratch";
  fs::create_directory(scratch_);
  // The other folders made here stay with the calling user, so the account can run the programs
  // but not replace them.
  if (::chown(scratch_.c_str(), user_->identity().uid, user_->identity().gid) != 0) {
    throw std::runtime_error("cannot give " + scratch_ + " to " + user_->name());
  }
  knownHosts_ = base + "/known_hosts";
  // ssh looks up a server on a port other than 22 under the form [address]:port, so the entry has
  // to carry the port the server ended up with.
  writeFile(knownHosts_, "[127.0.0.1]:" + std::to_string(server_->port()) + " " + server_->hostKey() + "\n",
            fs::perms(0644));
  factsFile_ = base + "/system.json";
  writeFile(factsFile_,
            std::string(R"({"docker_gwbridge": {"ip": "127.0.0.1"}, "version": {"ova": ")") + kOva +
                R"(", "patch": ")" + kPatch + R"("}})",
            fs::perms(0644));
}

std::string TestDockerHost::AddProgram(const std::string& name, const std::string& script) const {
  const std::string path = programDir_ + "/" + name;
  writeFile(path, "#!/bin/sh\n" + script + "\n", fs::perms(0755));
  return path;
}

std::string TestDockerHost::AddAnsweringProgram(const std::string& name, const std::string& output, int status) const {
  // The output sits in a file of its own, so quotes, dollar signs or a missing final newline in it
  // never pass through the shell's parsing.
  const std::string answer = programDir_ + "/" + name + ".answer";
  writeFile(answer, output, fs::perms(0644));
  return AddProgram(name, "cat '" + answer + "'\nexit " + std::to_string(status));
}

std::string TestDockerHost::AddArgumentsRecorder(const std::string& name) const {
  // An argument cannot contain a NUL, so the boundaries stay clear: "a b" and "c" come out as "a
  // b", NUL, "c", NUL, which differs from three separate words.
  return AddProgram(name, R"(for argument in "$@"; do printf '%s\0' "$argument"; done)");
}

std::string TestDockerHost::AuthorizeNewKey(const std::string& name, const std::vector<std::string>& kind) const {
  const std::string file = (base_->Path() / name).string();
  user_->authorize(generateKeyPair(file, kind));
  return file;
}

system::hostProgramsSettings TestDockerHost::Settings() const {
  system::hostProgramsSettings settings;
  settings.sshUser = user_->name();
  settings.sshKeyFile = clientKey_;
  settings.sshPort = static_cast<std::uint16_t>(server_->port());
  settings.knownHostsFile = knownHosts_;
  settings.privilegePrefix = "env";
  settings.onboardProgramDir = programDir_;
  // The constructor creates no such program; a test that controls services adds one named "sv"
  // first.
  settings.serviceControl = programDir_ + "/sv";
  settings.dockerHostProgramDir = programDir_;
  return settings;
}

}  // namespace dravik::sshtest

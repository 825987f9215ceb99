// The docker host channel runs commands on a real OpenSSH server, logged in
// with a key, as the host programs would be run.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/exec_command.hpp"
#include "tests/common/http/refused_port.hpp"
#include "tests/support/ssh/child_process.hpp"
#include "tests/system/docker_host_fixture.hpp"

namespace dravik::system::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kRefused = "Internal Error: Please contact Vantrel Support";

// The fingerprint ssh-keygen shows for the public key `key` ("TYPE AAAA...").
std::string fingerprint(const std::string& key) {
  sshtest::ProcessRequest request;
  request.argv = {"ssh-keygen", "-l", "-f", "-"};
  request.environment = sshtest::environmentWithout({});
  request.input = key + "\n";
  const auto listed = sshtest::runProcess(request);
  std::istringstream fields(listed.out);
  std::string bits, hash;
  fields >> bits >> hash;
  return hash;
}

std::string writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

// --- Commands ---------------------------------------------------------------

TEST_F(DockerHostTest, ReturnsStandardOutputOnly) {
  const auto program = host().AddProgram("status", R"(printf 'line 1\n\000\377'; echo 'to standard error' >&2)");
  auto channel = started();
  const auto ran = exec(*channel, {program});
  EXPECT_FALSE(ran.error) << ran.error->Message();
  EXPECT_EQ(ran.output, std::string("line 1\n\0\377", 9));
  EXPECT_THAT(logs(), Contains(LogEntry{"debug", "SSH Session Established Successfully"}));
}

TEST_F(DockerHostTest, EveryArgumentReachesTheProgramAsOneArgumentByteForByte) {
  const std::string pwned = host().Scratch() + "/pwned";
  const std::vector<std::string> arguments = {"two words",
                                              "\"double\"",
                                              "'single'",
                                              "it's",
                                              "'",
                                              "''",
                                              "a'\\''b",
                                              "$(touch " + pwned + ")",
                                              "`touch " + pwned + "`",
                                              "a; touch " + pwned,
                                              "a && touch " + pwned,
                                              "a | touch " + pwned,
                                              "$HOME",
                                              "${PATH}",
                                              "*",
                                              "~",
                                              "",
                                              " ",
                                              "back\\slash",
                                              "new\nline",
                                              "\r\n",
                                              "\t",
                                              "\xff\xfe",
                                              "\xc3\xbc\xe2\x82\xac",
                                              "-n",
                                              "--",
                                              "!",
                                              "#comment",
                                              "{\"k\": [1, 2]}",
                                              "%s%n",
                                              "a\\"};
  std::string expected;
  for (const auto& argument : arguments) expected += argument + std::string(1, '\0');

  // The remote side runs the line through the account's login shell.
  for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
    SCOPED_TRACE(shell);
    std::unique_ptr<sshtest::TestDockerHost> ownHost;
    const sshtest::TestDockerHost* target = &host();
    if (shell != "/bin/sh") {
      ownHost = std::make_unique<sshtest::TestDockerHost>(sshtest::TestDockerHost::Options{.shell = shell, .tag = "b"});
      target = ownHost.get();
    }
    std::vector<std::string> command = {target->AddArgumentsRecorder("record")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto channel = started(target->Settings(), target->FactsFile());
    const auto ran = exec(*channel, command);
    EXPECT_FALSE(ran.error) << ran.error->Message();
    EXPECT_EQ(ran.output, expected);
    EXPECT_FALSE(std::filesystem::exists(pwned));
  }
}

TEST_F(DockerHostTest, RefusesWhatTheShellWouldChange) {
  auto channel = started();
  for (const auto& [command, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "empty command"},
           {{"/bin/echo", std::string("a\0b", 3)}, R"(exec: "/bin/echo": argument 1 holds a NUL byte)"},
       }) {
    const auto ran = exec(*channel, command);
    ASSERT_TRUE(ran.error);
    EXPECT_EQ(ran.error->Message(), error);
  }
}

TEST_F(DockerHostTest, AFailedProgramReturnsItsOutputWithTheFailure) {
  const std::string report = R"({"error": {"message": "route table is locked"}})";
  const auto program = host().AddAnsweringProgram("routes", report, 1);
  auto channel = started();
  const auto ran = exec(*channel, {program, "plain", R"({"token": "secret"})"});
  EXPECT_EQ(ran.output, report);
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error->Message(), "process finished with error exit status 1");
  // A request body may hold credentials: the log shows only its size.
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "Error while executing command " + program +
                                                     " plain <19 bytes> on host process finished with error exit "
                                                     "status 1"}));
}

TEST_F(DockerHostTest, OutputOfEveryShapeComesBackWhole) {
  struct Case {
    std::string name;
    std::string script;
    std::string output;
    std::string error;  // empty: success
    bool replacingTheShell = false;
  };
  const std::string answer = R"({"message": {"status": 0, "filename": "backup.tgz", "msg": "done"}})";
  for (const Case& c : {
           Case{"progress", "printf 'step 1\\nstep 2\\n'; sleep 0.2; printf '%s\\n' '" + answer + "'",
                "step 1\nstep 2\n" + answer + "\n", ""},
           Case{"no_line_end", "printf '{\"status\": 0}'", "{\"status\": 0}", ""},
           Case{"nothing", "exit 0", "", ""},
           Case{"error_only", "echo failed >&2; exit 3", "", "process finished with error exit status 3"},
           // The login shell that ran the program reports its death.
           Case{"killed", "printf partial; kill -KILL $$", "partial", "process finished with error exit status 137"},
           // Unless the program took the shell's place: then sshd reports it.
           Case{"killed_in_place", "printf partial; kill -KILL $$", "partial",
                "process finished with error signal: killed", true},
           Case{"terminated_in_place", "kill -TERM $$", "", "process finished with error signal: terminated", true},
       }) {
    SCOPED_TRACE(c.name);
    const auto program = host().AddProgram(c.name, c.script);
    auto channel = started();
    const auto ran = exec(
        *channel, c.replacingTheShell ? std::vector<std::string>{"exec", program} : std::vector<std::string>{program});
    EXPECT_EQ(ran.output, c.output);
    EXPECT_EQ(ran.error ? ran.error->Message() : "", c.error);
  }
}

TEST_F(DockerHostTest, OutputBeyondTheCapFailsWithoutWaitingForTheProgram) {
  const auto program =
      host().AddProgram("flood", "head -c " + std::to_string(kMaxCommandOutput + 1) + " /dev/zero; exec sleep 60");
  auto channel = started();
  const auto start = Clock::now();
  const auto ran = exec(*channel, {program});
  EXPECT_LT(Clock::now() - start, 50s);
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error->Message(),
            "process finished with error standard output exceeds " + std::to_string(kMaxCommandOutput) + " bytes");
  EXPECT_EQ(ran.output.size(), kMaxCommandOutput);
}

TEST_F(DockerHostTest, ACommandMayRunLongerThanTheConnectionLimit) {
  auto settings = host().Settings();
  settings.sshConnectTimeout = 1s;
  const auto program = host().AddProgram("slow", "sleep 1; printf early; sleep 2; printf late");
  auto channel = started(settings);
  const auto ran = exec(*channel, {program});
  EXPECT_FALSE(ran.error) << ran.error->Message();
  EXPECT_EQ(ran.output, "earlylate");
}

TEST_F(DockerHostTest, ConcurrentCommandsRunSideBySideOnConnectionsOfTheirOwn) {
  // Each program waits for the other to start: run one after the other, the
  // first would give up. sshd tells each the client's end of its connection.
  const auto program = host().AddProgram("meet", R"(touch "$1/$2"
for i in $(seq 100); do [ -e "$1/$3" ] && break; sleep 0.1; done
[ -e "$1/$3" ] && printf '%s' "$SSH_CLIENT")");
  auto channel = started();
  Outcome<e2e::CmdOutput> first, second;
  asio::co_spawn(io, collect(first, channel->ExecCmd({program, host().Scratch(), "first", "second"})), asio::detached);
  asio::co_spawn(io, collect(second, channel->ExecCmd({program, host().Scratch(), "second", "first"})), asio::detached);
  io.run_for(30s);
  ASSERT_TRUE(first.result && second.result);
  EXPECT_FALSE(first.result->error || second.result->error);
  EXPECT_THAT(first.result->output, StartsWith("127.0.0.1 "));
  EXPECT_THAT(second.result->output, StartsWith("127.0.0.1 "));
  EXPECT_NE(first.result->output, second.result->output);
}

TEST_F(DockerHostTest, TheStandInSettingsRunHostProgramsAsTheAgentNamesThem) {
  const auto settings = host().Settings();
  host().AddAnsweringProgram("internal_monitor_sys_process", R"({"e2e_controller": "running"})");
  auto channel = started();
  const auto ran =
      exec(*channel, {settings.privilegePrefix, settings.dockerHostProgramDir + "/internal_monitor_sys_process"});
  EXPECT_FALSE(ran.error) << ran.error->Message();
  EXPECT_EQ(ran.output, R"({"e2e_controller": "running"})");
}

// --- Connecting -------------------------------------------------------------

TEST_F(DockerHostTest, EachWayOfFailingToConnectIsLoggedAndReturned) {
  SilentListener silent;
  boost::asio::io_context io;
  const http::testing::RefusedPort closed(io);
  const std::string otherHostKey = sshtest::generateHostKey(host().Scratch() + "/other_host_key");
  const std::string serverFingerprint = fingerprint(host().Server().hostKey());
  const std::string port = std::to_string(host().Server().port());
  const std::string knownHost = "[127.0.0.1]:" + port;
  struct Case {
    std::string name;
    std::function<void(hostProgramsSettings&)> change;
    std::vector<std::string> errorHolds;
  };
  const std::string dir = host().Scratch();
  for (const Case& c : std::vector<Case>{
           {"nothing listens",
            [&](auto& s) { s.sshPort = closed.Port(); },
            {"connect to 127.0.0.1:", "connection refused"}},
           {"no answer",
            [&](auto& s) { s.sshPort = silent.Port(), s.sshConnectTimeout = 1s; },
            {"ssh handshake with 127.0.0.1:" + std::to_string(silent.Port())}},
           {"key not authorised",
            [&](auto& s) { s.sshKeyFile = dir + "/unknown_key"; },
            {"login as " + host().User().name() + " on 127.0.0.1:" + port + " refused"}},
           {"unknown host key",
            [&](auto& s) { s.knownHostsFile = writeFile(dir + "/known_empty", ""); },
            {"host key verification failed", "is not recorded in " + dir + "/known_empty", serverFingerprint}},
           {"no known-hosts file",
            [&](auto& s) { s.knownHostsFile = dir + "/no_such_known_hosts"; },
            {"host key verification failed", "is not recorded", serverFingerprint}},
           {"changed host key",
            [&](auto& s) { s.knownHostsFile = writeFile(dir + "/known_other", knownHost + " " + otherHostKey + "\n"); },
            {"host key verification failed", "differs from the one recorded", serverFingerprint}},
       }) {
    SCOPED_TRACE(c.name);
    sshtest::generateKeyPair(dir + "/unknown_key", {"-t", "ed25519"});
    auto settings = host().Settings();
    c.change(settings);
    auto channel = started(settings);
    const auto start = Clock::now();
    const auto ran = exec(*channel, {host().AddAnsweringProgram("never_run", "ran")});
    EXPECT_LT(Clock::now() - start, 8s);
    EXPECT_EQ(ran.output, "");
    ASSERT_TRUE(ran.error);
    for (const auto& part : c.errorHolds) EXPECT_THAT(ran.error->Message(), HasSubstr(part));
    EXPECT_THAT(logs(), Contains(LogEntry{"error", "unable to connect: " + ran.error->Message()}));
    std::filesystem::remove(dir + "/unknown_key");
    std::filesystem::remove(dir + "/unknown_key.pub");
  }
}

TEST_F(DockerHostTest, LogsInWithEveryUsualKeyEncoding) {
  const auto program = host().AddAnsweringProgram("hello", "hello");
  for (const auto& [name, kind] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"rsa_pkcs8", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}},
           {"ecdsa_pem", {"-t", "ecdsa", "-m", "PEM"}},
           {"ed25519_openssh", {"-t", "ed25519"}},
       }) {
    SCOPED_TRACE(name);
    auto settings = host().Settings();
    settings.sshKeyFile = host().AuthorizeNewKey(name, kind);
    auto channel = std::make_unique<DockerHost>(settings, host().FactsFile());
    const auto initialised = run(channel->Init());
    ASSERT_TRUE(initialised && *initialised);
    const auto ran = exec(*channel, {program});
    EXPECT_FALSE(ran.error) << ran.error->Message();
    EXPECT_EQ(ran.output, "hello");
  }
}

TEST_F(DockerHostTest, WithoutAUsableKeyEveryCommandIsRefusedWithoutTouchingTheNetwork) {
  const std::string dir = host().Scratch();
  sshtest::ProcessRequest keygen;
  keygen.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "a passphrase", "-f", dir + "/protected"};
  keygen.environment = sshtest::environmentWithout({});
  ASSERT_EQ(sshtest::runProcess(keygen).exitStatus, 0);
  struct Case {
    std::string name;
    std::string keyFile;
    std::string logged;
  };
  for (const Case& c : {
           Case{"missing", dir + "/no_such_key",
                "unable to read privateKey: open " + dir + "/no_such_key: no such file or directory"},
           Case{"not a key", writeFile(dir + "/garbage", "-----BEGIN RSA PRIVATE KEY-----\nnonsense\n"),
                "unable to parse privateKey: no unencrypted private key in PEM or OpenSSH form found"},
           Case{"empty", writeFile(dir + "/empty", ""),
                "unable to parse privateKey: no unencrypted private key in PEM or OpenSSH form found"},
           Case{"passphrase", dir + "/protected",
                "unable to parse privateKey: the private key is protected by a passphrase"},
       }) {
    SCOPED_TRACE(c.name);
    SilentListener listener;
    auto settings = host().Settings();
    settings.sshKeyFile = c.keyFile;
    settings.sshPort = listener.Port();
    auto channel = std::make_unique<DockerHost>(settings, host().FactsFile());
    const auto initialised = run(channel->Init());
    ASSERT_TRUE(initialised);
    EXPECT_FALSE(*initialised);
    const std::string reason = c.logged.substr(c.logged.find(": ") + 2);
    EXPECT_THAT(logs(), Contains(LogEntry{"error", c.logged}));
    EXPECT_THAT(logs(), Contains(LogEntry{"error", "Cannot read SSH Config for host system" + reason}));

    const auto ran = exec(*channel, {host().AddAnsweringProgram("never_run", "ran")});
    ASSERT_TRUE(ran.error);
    EXPECT_EQ(ran.error->Message(), kRefused);
    EXPECT_FALSE(listener.Connected());
  }
}

// --- Host facts -------------------------------------------------------------

TEST_F(DockerHostTest, TheHostFactsGiveTheAddressAndTheVersion) {
  const std::string dir = host().Scratch();
  const auto program = host().AddAnsweringProgram("hello", "hello");
  {
    auto channel = started();
    EXPECT_THAT(logs(), Not(Contains(LogEntry{"warning", "Docker Gateway Bridge IP not found"})));
    const auto version = channel->GetHostVersion();
    EXPECT_EQ(version.ova, sshtest::TestDockerHost::kOva);
    EXPECT_EQ(version.patch, sshtest::TestDockerHost::kPatch);
  }
  for (const std::string facts : {R"({"network": {}})", R"({"docker_gwbridge": {"subnet": "172.18.0.0/16"}})",
                                  R"({"docker_gwbridge": {"ip": ""}})"}) {
    SCOPED_TRACE(facts);
    std::filesystem::remove(logSettings.file);
    logging::Init(logSettings);
    auto channel = started(host().Settings(), writeFile(dir + "/facts.json", facts));
    EXPECT_THAT(logs(), Contains(LogEntry{"warning", "Docker Gateway Bridge IP not found"}));
    const auto version = channel->GetHostVersion();
    EXPECT_EQ(version.ova + version.patch, "");
    const auto ran = exec(*channel, {program});
    ASSERT_TRUE(ran.error);
    EXPECT_EQ(ran.error->Message(), "no address for the docker host");
    EXPECT_THAT(logs(), Contains(LogEntry{"error", "unable to connect: no address for the docker host"}));
  }
}

TEST_F(DockerHostTest, UnreadableHostFactsLeaveTheVersionEmpty) {
  const std::string missing = host().Scratch() + "/no_such_facts.json";
  auto channel = started(host().Settings(), missing);
  const std::string readError = "open " + missing + ": no such file or directory";
  EXPECT_THAT(logs(), Contains(LogEntry{"error", readError}));
  EXPECT_THAT(logs(), Not(Contains(LogEntry{"warning", "Docker Gateway Bridge IP not found"})));
  const auto version = channel->GetHostVersion();
  EXPECT_EQ(version.ova + version.patch, "");
  const auto ran = exec(*channel, {host().AddAnsweringProgram("hello", "hello")});
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error->Message(), "no address for the docker host");
}

}  // namespace
}  // namespace dravik::system::testing

// Runs the built dropcheck program against a real OpenSSH server on loopback,
// logging in as a throwaway account, and checks its one outcome line and exit
// status for every outcome.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dropcheck/paths.hpp"
#include "tests/common/http/refused_port.hpp"
#include "tests/support/ssh/child_process.hpp"
#include "tests/support/ssh/ssh_server.hpp"
#include "tests/support/ssh/test_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace dravik::dropcheck::test {
namespace {

using sshtest::environmentWithout;
using sshtest::generateHostKey;
using sshtest::Identity;
using sshtest::ProcessRequest;
using sshtest::ProcessResult;
using sshtest::runProcess;
using sshtest::SshServer;
using sshtest::TestUser;
using testing::TempDir;

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kBinary = DROPCHECK_BINARY;
// Empty when the program can be started directly. Otherwise runDropcheck puts it in front of the
// program path.
constexpr const char* kEmulator = DROPCHECK_EMULATOR;
// The expected outcome lines include the newline and are compared with the whole output, so any
// extra text fails a test.
constexpr const char* kRequiredLine = "Error: Server, user, and password are required\n";
constexpr const char* kConnectedLine = "Success: SFTP server connected\n";
constexpr const char* kUploadedLine = "Success: File uploaded is complete\n";

// The usage text names the program by the path it was started with, so the expected text is built
// from kBinary. Each description line starts with four spaces and a tab.
const std::string kUsage = std::string("Usage of ") + kBinary +
                           ":\n"
                           "  -localFile string\n"
                           "    \tLocal file to upload\n"
                           "  -password string\n"
                           "    \tSFTP password\n"
                           "  -remotePath string\n"
                           "    \tSFTP path to check or upload\n"
                           "  -server string\n"
                           "    \tSFTP server address\n"
                           "  -user string\n"
                           "    \tSFTP username\n"
                           "\n"
                           "When -password is not given, the password is read from the environment\n"
                           "variable DROPCHECK_PASSWORD, which keeps it out of the process list.\n";

// Tests name just the fields they need in a designated initialiser. A default Environment runs
// dropcheck with neither variable set.
struct Environment {
  std::optional<std::string> home = std::nullopt;      // HOME, unset when empty
  std::optional<std::string> password = std::nullopt;  // DROPCHECK_PASSWORD
  // Handed to runProcess unchanged. Tests that need dropcheck to run as the throwaway account put
  // that account's identity here.
  std::optional<Identity> identity = std::nullopt;
};

// Starts dropcheck with the given arguments and returns its exit status and output. An absent
// optional leaves its variable unset, while an empty string would set it to an empty value, and
// dropcheck may treat the two differently.
ProcessResult runDropcheck(const std::vector<std::string>& args, const Environment& environment) {
  ProcessRequest request;
  if (*kEmulator != '\0') {
    request.argv.push_back(kEmulator);
  }
  request.argv.push_back(kBinary);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  // Both variables are removed from the inherited environment first, so values from the shell that
  // runs the tests cannot change a result.
  request.environment = environmentWithout({"HOME", "DROPCHECK_PASSWORD"});
  if (environment.home) {
    request.environment.push_back("HOME=" + *environment.home);
  }
  if (environment.password) {
    request.environment.push_back("DROPCHECK_PASSWORD=" + *environment.password);
  }
  request.identity = environment.identity;
  const ProcessResult result = runProcess(request);
  // EXPECT is used because an ASSERT returns without a value and so cannot stand in a function
  // that returns a result.
  EXPECT_FALSE(result.timedOut) << "dropcheck did not end in time";
  return result;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Callers that care
// about the difference check for existence separately.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
  // The stream is a temporary, closed at the end of the statement, so the content is in the file
  // before the function returns. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

// --- The command line, without a server ------------------------------------

TEST(DropcheckCommandLine, HelpPrintsTheUsageOnStandardErrorAndSucceeds) {
  // "-h=yes" shows that a value after the help option does not matter, and the last case that help
  // is honoured after other options, even though user and password are missing.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--help"}, {"-h=yes"}, {"-server", "127.0.0.1:22", "-help"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.back());
    const ProcessResult result = runDropcheck(args, {});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kUsage);
  }
}

TEST(DropcheckCommandLine, OptionErrorsPrintTheErrorAndTheUsageWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // "--remote" shows two things: a shortened option name is not accepted for -remotePath, and the
  // message names the option with one dash however many were typed. Three dashes are a syntax
  // error.
  const std::vector<Case> cases = {
      {{"-bogus", "x"}, "flag provided but not defined: -bogus"},
      {{"-server=127.0.0.1:22", "--remote", "x"}, "flag provided but not defined: -remote"},
      {{"-user", "u", "-server"}, "flag needs an argument: -server"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"---user", "u"}, "bad flag syntax: ---user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ProcessResult result = runDropcheck(c.args, {});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    // The error line comes first, then the full usage, both on standard error. Missing values in
    // the next test are reported on standard output instead, with status 1.
    EXPECT_EQ(result.err, c.error + "\n" + kUsage);
  }
}

TEST(DropcheckCommandLine, MissingServerUserOrPasswordFails) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Absent leaves DROPCHECK_PASSWORD unset. The cases with "pw" have a password on offer, so the
    // failure must have another cause.
    std::optional<std::string> passwordVariable;
  };
  const std::vector<Case> cases = {
      {"no options", {}, std::nullopt},
      {"no user", {"-server", "127.0.0.1:22", "-password", "pw"}, std::nullopt},
      {"no server", {"-user", "u", "-password=pw"}, std::nullopt},
      {"no password", {"-server", "127.0.0.1:22", "-user", "u"}, std::nullopt},
      // An explicit empty option is not overridden by the environment.
      {"empty password option", {"-server", "127.0.0.1:22", "-user", "u", "-password="}, "pw"},
      // Parsing stops at the first argument that is not an option.
      {"options after an argument", {"check", "-server", "127.0.0.1:22", "-user", "u"}, "pw"},
      {"options after --", {"--", "-server", "127.0.0.1:22", "-user", "u"}, "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = runDropcheck(c.args, {.password = c.passwordVariable});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, kRequiredLine);
    EXPECT_EQ(result.err, "");
  }
}

TEST(DropcheckConnection, AddressesWithoutAReachableServerFail) {
  const TempDir home;
  boost::asio::io_context io;
  // Stays in scope for the whole loop, as the last case needs the port to go on refusing
  // connections.
  const http::testing::RefusedPort closed(io);
  const std::string closedPort = "127.0.0.1:" + std::to_string(closed.Port());
  struct Case {
    std::string server;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: missing port in address"},
      {"::1:22", "address ::1:22: too many colons in address"},
      {"[::1:22", "address [::1:22: missing ']' in address"},
      {":22", "address :22: missing host in address"},
      {"127.0.0.1:ssh", "address 127.0.0.1:ssh: invalid port \"ssh\""},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port \"65536\""},
      {closedPort, "cannot connect to " + closedPort + ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const ProcessResult result =
        runDropcheck({"-server", c.server, "-user", "u", "-password", "pw"}, {.home = home.Path().string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "Error: SFTP connection failed: " + c.error + "\n");
    EXPECT_EQ(result.err, "");
  }
  // No server was reached, so there was no host key to record and the .ssh directory must not have
  // been made.
  EXPECT_FALSE(fs::exists(home.Path().string() + "/.ssh"));
}

// --- Path rules --------------------------------------------------------------

TEST(DropcheckPaths, CleanPathResolvesElementsLexically) {
  // The work is done on the text alone, without looking at the file system. In "a/../../x" the
  // first ".." cancels "a" and the second has nothing left to cancel, so it stays and gives
  // "../x". Below the root there is nothing to go up to, so "/../x" becomes "/x".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/backups/tempfile.tmp", "/backups/tempfile.tmp"},
      {"/backups//tempfile.tmp", "/backups/tempfile.tmp"},
      {"backups/./a/../tempfile.tmp", "backups/tempfile.tmp"},
      {"/../x", "/x"},
      {"a/../../x", "../x"},
      {"./tempfile.tmp", "tempfile.tmp"},
      {"a/..", "."},
      {"", "."},
      {"//", "/"},
  };
  for (const auto& [path, cleaned] : cases) {
    EXPECT_EQ(cleanPath(path), cleaned) << path;
  }
}

TEST(DropcheckPaths, BaseNameIsTheLastElement) {
  // Trailing slashes are ignored, so "/var/tmp/dir//" gives "dir". An empty path gives "." and a
  // path of slashes alone gives "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/tmp/a.tgz", "a.tgz"}, {"a.tgz", "a.tgz"}, {"/var/tmp/dir//", "dir"}, {"", "."}, {"///", "/"}, {"/a", "a"},
  };
  for (const auto& [path, base] : cases) {
    EXPECT_EQ(baseName(path), base) << path;
  }
}

// --- Against a real OpenSSH server -------------------------------------------

struct ServerSetup {
  // Declared first because the account's home and the server's directory lie inside it. Members
  // are destroyed in reverse order, so if set-up throws halfway, the server goes before the
  // account and the account before the directory.
  std::unique_ptr<TempDir> base;
  std::unique_ptr<TestUser> user;
  std::unique_ptr<SshServer> server;
  std::string password;
};

// One account and one sshd serve the whole suite, while every test gets its own client home. Files
// that a test makes in the account's home stay there for the later tests, so a new test needs
// names that no other test uses.
class DropcheckWithServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The reason is stored here and reported by SetUp for each test.
    if (::geteuid() != 0) {
      setupProblem_ = "not root: these tests create a local account and run sshd";
      return;
    }
    try {
      // Built in a local variable and moved to setup_ only once everything works, so a non-null
      // setup_ means that directory, account and server all exist.
      auto setup = std::make_unique<ServerSetup>();
      setup->base = std::make_unique<TempDir>(sshtest::kTempDirectoryPrefix);
      // The account's home lives below the base: it must be able to reach it.
      fs::permissions(setup->base->Path(), fs::perms(0755));
      setup->password = "Pw-" + std::to_string(::getpid()) + "-x9!";
      setup->user = std::make_unique<TestUser>(setup->base->Path().string() + "/home", setup->password);
      fs::create_directory(setup->base->Path() / "sshd");
      setup->server = std::make_unique<SshServer>(setup->base->Path().string() + "/sshd");
      setup_ = std::move(setup);
    } catch (const std::exception& error) {
      setupProblem_ = std::string("set-up failed: ") + error.what();
    }
  }

  static void TearDownTestSuite() {
    if (setup_) {
      // The server goes first: the account cannot be removed while logged in.
      setup_->server.reset();
      setup_->user.reset();
      setup_.reset();
    }
  }

  void SetUp() override {
    // Without root the tests are skipped. With root, a failed set-up is a test failure, so a
    // broken environment does not pass unnoticed.
    if (::geteuid() != 0) {
      GTEST_SKIP() << setupProblem_;
    }
    ASSERT_TRUE(setup_) << setupProblem_;
    // Named after the running test and created empty, so each test starts without a known_hosts
    // file.
    clientHome_ =
        setup_->base->Path().string() + "/client-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directory(clientHome_);
  }

  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when clientHome_ is still empty. The overload with
    // an error code keeps a failed removal from throwing.
    std::error_code ignored;
    fs::remove_all(clientHome_, ignored);
  }

  // This and the accessors after it dereference setup_, so they may be used only once SetUp has
  // passed.
  const TestUser& user() const { return *setup_->user; }
  const SshServer& server() const { return *setup_->server; }
  const std::string& password() const { return setup_->password; }
  std::string base() const { return setup_->base->Path().string(); }
  // Where a path relative to the account's home lies on this machine.
  std::string onServer(const std::string& relative) const { return user().home() + "/" + relative; }
  std::string knownHosts() const { return clientHome_ + "/.ssh/known_hosts"; }
  std::string knownHostsLine() const {
    return "[127.0.0.1]:" + std::to_string(server().port()) + " " + server().hostKey() + "\n";
  }

  // Gives the options for a login that works. The extra options go at the end, where they are
  // still parsed as options because nothing before them stops the parsing.
  std::vector<std::string> login(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"-server", server().address(), "-user", user().name(), "-password", password()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Runs with the per-test home, so the host key is recorded below clientHome_ and not in the home
  // of whoever runs the tests.
  ProcessResult run(const std::vector<std::string>& args) const { return runDropcheck(args, {.home = clientHome_}); }

  void makeUserDirectory(const std::string& path) const {
    fs::create_directory(path);
    // The tests run as root, so without the chown the account could not write here. A failed
    // ASSERT in this helper ends the helper and not the calling test.
    ASSERT_EQ(::chown(path.c_str(), user().identity().uid, user().identity().gid), 0);
  }

  void makeUserFile(const std::string& path, const std::string& content) const {
    writeFile(path, content);
    ASSERT_EQ(::chown(path.c_str(), user().identity().uid, user().identity().gid), 0);
  }

  // A directory the account may read but not change.
  static void makeRootDirectory(const std::string& path) {
    fs::create_directory(path);
    fs::permissions(path, fs::perms(0555));
  }

  // Shared by all tests of the suite: filled in SetUpTestSuite and released in TearDownTestSuite.
  static inline std::unique_ptr<ServerSetup> setup_;
  // Stays empty when set-up succeeds.
  static inline std::string setupProblem_;
  std::string clientHome_;
};

TEST_F(DropcheckWithServer, RecordsAnUnknownHostAndAcceptsItThereafter) {
  const ProcessResult first = run(login());
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(first.out, kConnectedLine);
  EXPECT_EQ(first.err, "");

  struct stat info {};
  ASSERT_EQ(::stat((clientHome_ + "/.ssh").c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // the directory must be exactly 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(readFile(knownHosts()), knownHostsLine());

  // The key is known now, so the second run must connect without adding a second line.
  const ProcessResult second = run(login());
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.out, kConnectedLine);
  EXPECT_EQ(readFile(knownHosts()), knownHostsLine());
}

TEST_F(DropcheckWithServer, RefusesAServerWhoseHostKeyChanged) {
  // dropcheck has not run with this home yet, so the test has to make the directory itself.
  fs::create_directory(clientHome_ + "/.ssh");
  // An entry for the right host and port but with a freshly generated key, which makes the server
  // look as if its key had changed.
  const std::string recorded =
      "[127.0.0.1]:" + std::to_string(server().port()) + " " + generateHostKey(clientHome_ + "/other_key") + "\n";
  writeFile(knownHosts(), recorded);

  // The remote path is there as a probe: had dropcheck gone on after the mismatch, the write check
  // would have created the directory.
  const ProcessResult result = run(login({"-remotePath", "never-created"}));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.out, StartsWith("Error: SFTP connection failed: host key verification "
                                     "failed: the key of " +
                                     server().address() + " (ssh-ed25519 SHA256:"));
  // The fingerprint in the middle differs from run to run, so only the text on either side of it
  // is compared.
  EXPECT_THAT(result.out, EndsWith(") differs from the one recorded in " + knownHosts() + "\n"));
  // The recorded key must survive. Replacing it would make the next run accept the other key.
  EXPECT_EQ(readFile(knownHosts()), recorded);
  EXPECT_FALSE(fs::exists(onServer("never-created")));
}

TEST_F(DropcheckWithServer, WrongPasswordFailsWithoutShowingIt) {
  const std::string wrong = "not-" + password();
  const ProcessResult result = run({"-server", server().address(), "-user", user().name(), "-password", wrong});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.out, StartsWith("Error: SFTP connection failed: password authentication "
                                     "failed: Access denied"));
  EXPECT_THAT(result.out, EndsWith("\n"));
  // Start and end are matched separately with server text in between, so the newline count is what
  // proves that the outcome is a single line.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
  EXPECT_THAT(result.out + result.err, Not(HasSubstr(wrong)));
}

TEST_F(DropcheckWithServer, TakesThePasswordFromTheEnvironmentWhenTheOptionIsAbsent) {
  const std::vector<std::string> withoutPassword = {"-server", server().address(), "-user", user().name()};
  const ProcessResult fromEnvironment = runDropcheck(withoutPassword, {.home = clientHome_, .password = password()});
  EXPECT_EQ(fromEnvironment.exitStatus, 0);
  EXPECT_EQ(fromEnvironment.out, kConnectedLine);

  // The variable holds a wrong password and the option the right one, so a successful login shows
  // that the option was used.
  const ProcessResult optionWins = runDropcheck(login(), {.home = clientHome_, .password = "wrong"});
  EXPECT_EQ(optionWins.exitStatus, 0);
  EXPECT_EQ(optionWins.out, kConnectedLine);
}

TEST_F(DropcheckWithServer, WithoutHomeUsesTheAccountsHomeDirectory) {
  // HOME is unset and the process runs as the account, so the host key can only be recorded in the
  // right place if the home directory is looked up for that account.
  const ProcessResult result = runDropcheck(login(), {.identity = user().identity()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, kConnectedLine);
  EXPECT_EQ(readFile(user().home() + "/.ssh/known_hosts"), knownHostsLine());
}

TEST_F(DropcheckWithServer, WriteCheckCreatesAMissingDirectoryAndLeavesNoTemporaryFile) {
  // Owned by the account, so this case covers a directory that exists and can be written. The
  // other two do not exist before the run.
  makeUserDirectory(onServer("existing"));
  // Each path is reported exactly as typed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fresh", onServer("fresh")},
      {user().home() + "/./fresh-absolute/", onServer("fresh-absolute")},
      {"existing", onServer("existing")},
  };
  for (const auto& [remotePath, local] : cases) {
    SCOPED_TRACE(remotePath);
    const ProcessResult result = run(login({"-remotePath", remotePath}));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "Success: Write permission validated for path: " + remotePath + "\n");
    EXPECT_TRUE(fs::is_directory(local));
    // The write check works by creating a file and removing it, so the name must be gone after a
    // success.
    EXPECT_FALSE(fs::exists(local + "/tempfile.tmp"));
  }
}

TEST_F(DropcheckWithServer, WriteCheckPutsTheTemporaryFileInTheCleanedPath) {
  // On the server "hop/.." is the read-only "locked"; cleaned, the temporary
  // file's path is just "tempfile.tmp", in the writable home directory.
  fs::create_directory(onServer("locked"));
  // The inner directory gives the link below something to point to. Its parent is made read-only
  // only after it is in place.
  makeUserDirectory(onServer("locked/inner"));
  fs::permissions(onServer("locked"), fs::perms(0555));
  fs::create_symlink("locked/inner", onServer("hop"));

  // Success is the proof here: had the path been passed on as "hop/../tempfile.tmp", the server
  // would have tried to write in "locked" and answered "Permission denied".
  const ProcessResult result = run(login({"-remotePath", "hop/.."}));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "Success: Write permission validated for path: hop/..\n");
  EXPECT_FALSE(fs::exists(onServer("tempfile.tmp")));
}

TEST_F(DropcheckWithServer, WriteCheckFailuresNameTheStepAndTheServersError) {
  makeUserFile(onServer("plain-file"), "x");
  makeRootDirectory(onServer("read-only"));
  // The temporary file exists and may be emptied, but the directory forbids
  // removing it.
  fs::create_directory(onServer("sealed"));
  makeUserFile(onServer("sealed/tempfile.tmp"), "old");
  fs::permissions(onServer("sealed"), fs::perms(0555));

  struct Case {
    std::string remotePath;
    std::string error;
  };
  // The cases follow the order of the check: make the directory, create the file, remove the file.
  // "missing/child" fails at the first step because parents are not created. "plain-file" exists,
  // so the first step passes, and the server then reports a path through a regular file as "No
  // such file".
  const std::vector<Case> cases = {
      {"missing/child", "failed to create directory: failed to create directory: SFTP server: No such file"},
      {"plain-file", "failed to create temporary file in directory: SFTP server: No such file"},
      {"read-only", "failed to create temporary file in directory: SFTP server: Permission denied"},
      {"sealed", "failed to remove temporary file: SFTP server: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remotePath);
    const ProcessResult result = run(login({"-remotePath", c.remotePath}));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out,
              "Error: Failed to validate write permission in path " + c.remotePath + " : " + c.error + "\n");
  }
  EXPECT_FALSE(fs::exists(onServer("missing")));
  // The old content is gone, which shows that the file had been opened and emptied before its
  // removal was refused.
  EXPECT_EQ(readFile(onServer("sealed/tempfile.tmp")), "");
}

TEST_F(DropcheckWithServer, UploadCopiesTheWholeFileReplacingAnOlderOne) {
  std::string content;
  // Numbered lines make every part of the file different, so a lost, repeated or swapped block
  // changes the comparison.
  for (int i = 0; content.size() < 200'000; ++i) {
    content += "line " + std::to_string(i) + "\n";
  }
  const std::string local = base() + "/backup-" + std::to_string(::getpid()) + ".tgz";
  writeFile(local, content);
  makeUserDirectory(onServer("uploads"));
  // An upload takes its remote name from the last element of the local path.
  const std::string remote = onServer("uploads/" + fs::path(local).filename().string());
  // The older file is about 100000 bytes longer than the new one, so an upload that did not
  // truncate it would leave a tail of "o" behind.
  makeUserFile(remote, std::string(300'000, 'o'));

  // A trailing slash on the remote path is kept as typed ("uploads//name").
  for (const std::string remotePath : {"uploads", "uploads/"}) {
    SCOPED_TRACE(remotePath);
    const ProcessResult result = run(login({"-remotePath", remotePath, "-localFile", local}));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, kUploadedLine);
    // Comparing inside EXPECT_TRUE keeps some 200000 bytes of content out of the failure message.
    EXPECT_TRUE(readFile(remote) == content) << "remote file differs from the local one";
  }
  fs::remove(local);
}

TEST_F(DropcheckWithServer, UploadFailuresNameTheLocalFileAndTheError) {
  const std::string local = base() + "/report.txt";
  writeFile(local, "report");
  const std::string missing = base() + "/no-such-file.tgz";
  const std::string directory = base() + "/a-directory";
  fs::create_directory(directory);
  makeRootDirectory(onServer("read-only-uploads"));

  struct Case {
    std::string name;
    std::vector<std::string> more;
    std::string localFile;
    std::string error;
  };
  // The start of the error tells which side failed: "open" or "read" with the path for the local
  // file, "SFTP server:" for the remote one.
  const std::vector<Case> cases = {
      {"local file missing", {"-remotePath", "."}, missing, "open " + missing + ": No such file or directory"},
      // As root every file is readable; a directory opens but cannot be read.
      {"local file unreadable", {"-remotePath", "."}, directory, "read " + directory + ": Is a directory"},
      {"remote directory read-only", {"-remotePath", "read-only-uploads"}, local, "SFTP server: Permission denied"},
      // With a local file the remote path is not write-checked, so not created.
      {"remote directory missing", {"-remotePath", "absent"}, local, "SFTP server: No such file"},
      // Without a remote path the file goes to "/report.txt", which the
      // account may not write.
      {"no remote path", {}, local, "SFTP server: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> more = c.more;
    // The local file is added after the case's own options, which leaves "no remote path" with
    // -localFile alone.
    more.insert(more.end(), {"-localFile", c.localFile});
    const ProcessResult result = run(login(more));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "Error: Failed to upload file " + c.localFile + " : " + c.error + "\n");
  }
  // Nothing may be left behind: no directory made for the upload and no file at the root of the
  // file system.
  EXPECT_FALSE(fs::exists(onServer("absent")));
  EXPECT_FALSE(fs::exists("/report.txt"));
  fs::remove(local);
}

TEST_F(DropcheckWithServer, UploadOfAFileTheCallerCannotReadFails) {
  const std::string local = base() + "/secret.tgz";
  writeFile(local, "secret");
  // Mode bits do not stop root from reading, so the run below has to use the account's identity
  // for this to matter.
  fs::permissions(local, fs::perms::none);

  // HOME is the account's own directory, because the per-test home belongs to root and the account
  // could not record the host key there.
  const ProcessResult result =
      runDropcheck(login({"-localFile", local}), {.home = user().home(), .identity = user().identity()});
  EXPECT_EQ(result.exitStatus, 1);
  // Without a remote path the upload would go to the root directory and be denied by the server as
  // well. The "open" prefix shows that the local file failed first.
  EXPECT_EQ(result.out, "Error: Failed to upload file " + local + " : open " + local + ": Permission denied\n");
  fs::remove(local);
}

}  // namespace
}  // namespace dravik::dropcheck::test

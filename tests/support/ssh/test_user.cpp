#include "tests/support/ssh/test_user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace dravik::sshtest {
namespace {

// The owning test process's id follows the prefix, so that accounts left by a
// test process that was killed can be told from those of one still running.
constexpr const char* kNamePrefix = "sshtest";
constexpr int kToolAttempts = 5;

// useradd, chpasswd and userdel refuse to run while another process holds the
// account database lock (tests may run in parallel): try a few times.
ProcessResult runAccountTool(const std::vector<std::string>& argv, const std::string& input = {}) {
  ProcessResult result;
  for (int attempt = 0; attempt < kToolAttempts; ++attempt) {
    ProcessRequest request;
    request.argv = argv;
    request.environment = environmentWithout({});
    request.input = input;
    request.timeout = std::chrono::seconds(20);
    result = runProcess(request);
    if (result.exitStatus == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return result;
}

void removeAccount(const std::string& name) { runAccountTool({"userdel", "--force", "--remove", name}); }

// A killed process may linger as a zombie until its new parent reaps it.
bool processAlive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  const std::size_t commandEnd = line.rfind(')');
  return commandEnd != std::string::npos && commandEnd + 2 < line.size() && line[commandEnd + 2] != 'Z' &&
         line[commandEnd + 2] != 'X';
}

// Removes what a test process that was killed left behind: its account and
// the temporary directory holding the account's home.
void removeAccountsOfDeadTestProcesses() {
  std::vector<std::pair<std::string, std::string>> stale;  // name, home
  ::setpwent();
  for (const passwd* entry = ::getpwent(); entry != nullptr; entry = ::getpwent()) {
    const std::string name = entry->pw_name;
    if (name.rfind(kNamePrefix, 0) != 0) {
      continue;
    }
    // The owner's pid, then the account's tag.
    std::string pid = name.substr(std::char_traits<char>::length(kNamePrefix));
    pid = pid.substr(0, pid.find_first_not_of("0123456789"));
    if (pid.empty()) {
      continue;
    }
    if (!processAlive(pid)) {
      stale.emplace_back(name, entry->pw_dir);
    }
  }
  ::endpwent();
  for (const auto& [name, home] : stale) {
    removeAccount(name);
    const std::filesystem::path parent = std::filesystem::path(home).parent_path();
    if (parent.filename().string().rfind(kTempDirectoryPrefix, 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(parent, ignored);
    }
  }
}

}  // namespace

TestUser::TestUser(const std::string& home, const std::string& password)
    : TestUser(home, TestUserOptions{.password = password}) {}

TestUser::TestUser(const std::string& home, const TestUserOptions& options)
    : name_(kNamePrefix + std::to_string(::getpid()) + options.tag), home_(home) {
  removeAccountsOfDeadTestProcesses();
  // "*" rather than useradd's locked "!": sshd refuses every login, keys
  // included, to a locked account.
  const ProcessResult added = runAccountTool(
      {"useradd", "--create-home", "--home-dir", home_, "--shell", options.shell, "--password", "*", name_});
  if (added.exitStatus != 0) {
    throw std::runtime_error("useradd " + name_ + " failed: " + added.err);
  }
  if (!options.password.empty()) {
    const ProcessResult changed = runAccountTool({"chpasswd"}, name_ + ":" + options.password + "\n");
    if (changed.exitStatus != 0) {
      removeAccount(name_);
      throw std::runtime_error("chpasswd for " + name_ + " failed: " + changed.err);
    }
  }
  const passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr) {
    removeAccount(name_);
    throw std::runtime_error("no passwd entry for " + name_ + " after useradd");
  }
  identity_ = Identity{entry->pw_uid, entry->pw_gid};
  if (!options.authorizedKey.empty()) {
    try {
      authorize(options.authorizedKey);
    } catch (...) {
      removeAccount(name_);
      throw;
    }
  }
}

// sshd reads the file only when it and its directory belong to the account
// and nobody else may write them.
void TestUser::authorize(const std::string& publicKey) const {
  const std::string directory = home_ + "/.ssh";
  const std::string file = directory + "/authorized_keys";
  std::filesystem::create_directories(directory);
  std::ofstream(file, std::ios::app) << publicKey << "\n";
  std::filesystem::permissions(directory, std::filesystem::perms(0700));
  std::filesystem::permissions(file, std::filesystem::perms(0600));
  if (::chown(directory.c_str(), identity_.uid, identity_.gid) != 0 ||
      ::chown(file.c_str(), identity_.uid, identity_.gid) != 0) {
    throw std::runtime_error("cannot give " + file + " to " + name_);
  }
}

TestUser::~TestUser() { removeAccount(name_); }

}  // namespace dravik::sshtest

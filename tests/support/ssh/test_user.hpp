#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/ssh/child_process.hpp"

namespace dravik::sshtest {

// The name prefix of the temporary directory (testing::TempDir) a test
// account's home lies in: the directory goes with the account when a killed
// test process left both behind.
inline constexpr const char* kTempDirectoryPrefix = "sshtest-";

struct TestUserOptions {
  std::string password = {};  // none when empty: only key login works
  std::string shell = "/bin/sh";
  std::string authorizedKey = {};  // a public key line for ~/.ssh/authorized_keys
  std::string tag = {};            // tells apart the accounts of one test process (lower-case letters)
};

// A throwaway local account with a home directory, for logging in to a real
// SSH server. Needs root. Removed with its home on destruction.
class TestUser {
 public:
  TestUser(const std::string& home, const std::string& password);
  TestUser(const std::string& home, const TestUserOptions& options);
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  Identity identity() const { return identity_; }
  // Adds a public key line to the account's ~/.ssh/authorized_keys.
  void authorize(const std::string& publicKey) const;

 private:
  std::string name_;
  std::string home_;
  Identity identity_{};
};

}  // namespace dravik::sshtest

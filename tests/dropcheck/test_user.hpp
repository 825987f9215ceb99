#pragma once

#include <sys/types.h>

#include <string>

#include "child_process.hpp"

namespace dravik::dropcheck::test {

// Test directories are named with this prefix. A test account's home lies in
// one, which goes with the account when a killed test process left both behind.
inline constexpr const char* kTempDirectoryPrefix = "dropcheck-test-";

// A throwaway local account with a password and a home directory, for logging
// in to a real SSH server. Needs root. Removed with its home on destruction.
class TestUser {
 public:
  TestUser(const std::string& home, const std::string& password);
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  Identity identity() const { return identity_; }

 private:
  std::string name_;
  std::string home_;
  Identity identity_{};
};

}  // namespace dravik::dropcheck::test

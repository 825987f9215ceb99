// A directory of the test's own under the system's temporary directory.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace dravik::testing {

// Made with a unique name, <prefix> followed by six random characters, and
// removed with everything in it on destruction. Throws when it cannot be
// made, so a fixture or test holding one fails before it starts.
//
//   const dravik::testing::TempDir dir;
//   std::ofstream(dir.Path() / "config.yml") << "...";
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "dravik-test-") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "make a temporary directory like " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dravik::testing

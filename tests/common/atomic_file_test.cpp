/*
 * Writes files through WriteFileAtomically and reads content, mode and directory entries back from
 * disk. The fixture gives a test its own temporary directory, so an entry count of 1 means that
 * nothing but the target is there.
 */
#include "common/atomic_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  testing::TempDir tempDir{"atomic_file_test-"};
  // Initialised from tempDir, so it has to stay declared after it.
  const fs::path dir = tempDir.Path();
};

TEST_F(AtomicFileTest, NewFileGetsModeExistingFileKeepsItsOwn) {
  const auto path = dir / "status.json";
  ASSERT_TRUE(WriteFileAtomically(path, "one", 0644));
  EXPECT_EQ(read(path), "one");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));

  // Unlike the 0644 passed next, so 0600 at the end can only be the file's own mode.
  fs::permissions(path, fs::perms(0600));
  ASSERT_TRUE(WriteFileAtomically(path, "two", 0644));
  EXPECT_EQ(read(path), "two");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left behind";
}

TEST_F(AtomicFileTest, FailedReplaceLeavesNothingBehind) {
  const auto path = dir / "target";
  fs::create_directories(path / "inside");  // a non-empty directory cannot be renamed over
  auto result = WriteFileAtomically(path, "data", 0644);
  ASSERT_FALSE(result);
  // rfind with position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(result.error().Message().rfind("write " + path.string() + ": ", 0), 0u) << result.error().Message();
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, MissingDirectoryIsAnError) {
  EXPECT_FALSE(WriteFileAtomically(dir / "nope" / "file", "x", 0644));
}

}  // namespace
}  // namespace dravik

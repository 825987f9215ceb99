// Real configuration files in a fresh directory per test.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace dravik::config {

class ConfigFileTest : public ::testing::Test {
 protected:
  // Gives back the permissions a test may have taken from the directory, for
  // tempDir_ to remove it.
  ~ConfigFileTest() override {
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
  }

  std::string pathOf(const std::string& name) const { return (dir_ / name).string(); }

  std::string write(const std::string& name, const std::string& content) const {
    const auto path = pathOf(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Names in the test directory, to see that no temporary file is left over.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Saves and returns what the save printed: the whole object as text.
  static std::string saved(Configuration& config) {
    ::testing::internal::CaptureStdout();
    const auto result = config.SaveConfig();
    const auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result) << result.error().Message();
    return printed;
  }

  testing::TempDir tempDir_{"config_test."};
  std::filesystem::path dir_ = tempDir_.Path();
};

}  // namespace dravik::config

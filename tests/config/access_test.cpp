/*
 * Checks which Configuration accessors write the file and which only change memory. Each test
 * loads a real file, calls a getter or setter and captures stdout, because a save also prints the
 * whole object as text. Silence therefore means that no save took place, and the printed text can
 * be compared with the file.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/default_management_url.hpp"
#include "config_fixture.hpp"

namespace dravik::config {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kDefaultURL(kDefaultManagementURL);

class AccessTest : public ConfigFileTest {};

TEST_F(AccessTest, EmptyUrlBecomesTheDefaultAndIsSavedAtOnce) {
  // An empty string, a null and a missing key must all count as no URL. The vantrelId is there to
  // show that the save keeps other members.
  const std::pair<const char*, const char*> cases[] = {
      {"a.yml", "management:\n  url: \"\"\n  vantrelId: acct\n"},
      {"b.yml", "management:\n  url:\n  vantrelId: acct\n"},
      {"c.yml", "management:\n  vantrelId: acct\n"},
      {"d.json", R"({"management":{"url":"","vantrelId":"acct"}})"},
  };
  for (auto [name, content] : cases) {
    const auto path = write(name, content);
    Configuration config;
    ASSERT_TRUE(config.LoadConfig(path)) << name;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(config.GetManagementURL(), kDefaultURL) << name;
    const auto printed = ::testing::internal::GetCapturedStdout();
    // The getter itself must have saved: the file now equals the printed text byte for byte.
    EXPECT_EQ(read(path), printed) << name;

    Configuration reread;
    ASSERT_TRUE(reread.LoadConfig(path)) << name;
    EXPECT_EQ(reread.GetVantrelID(), "acct") << name;
    EXPECT_EQ(reread.GetManagementURL(), kDefaultURL) << name;
  }
}

TEST_F(AccessTest, DefaultUrlIsReturnedWhenItCannotBeSaved) {
  const auto path = write("agent.yml", "management:\n  vantrelId: acct\n");
  Configuration config;
  ASSERT_TRUE(config.LoadConfig(path));
  // A directory in place of the file makes the save fail even for root, whom permission bits would
  // not stop.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(config.GetManagementURL(), kDefaultURL);
  const auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, StartsWith("management:\n"));
  // The text is printed even though the save fails, and the failure notice follows it.
  EXPECT_THAT(printed, EndsWith("\nNot able to save configuration to disk"));

  // Stored in memory: asking again neither saves nor prints.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(config.GetManagementURL(), kDefaultURL);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(AccessTest, SetUrlIsStoredTrimmedAndNotSaved) {
  // The file is later compared byte for byte, so a rewrite that lost the comment line would show.
  const std::string original = "# written by hand\nmanagement:\n  url: https://old.test\n";
  const auto path = write("agent.yml", original);
  Configuration config;
  ASSERT_TRUE(config.LoadConfig(path));

  ::testing::internal::CaptureStdout();
  config.SetManagementURL(" \t https://new.test/base \r\n");
  EXPECT_EQ(config.GetManagementURL(), "https://new.test/base");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read(path), original);

  EXPECT_THAT(saved(config), HasSubstr("  url: https://new.test/base\n"));
}

TEST_F(AccessTest, SetLogLevelSavesAndSurvivesAFailedSave) {
  const auto path = write("agent.yml", "management:\n  url: https://m.test\n");
  Configuration config;
  ASSERT_TRUE(config.LoadConfig(path));

  ::testing::internal::CaptureStdout();
  (void)config.SetLogLevel("DEBUG");
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(read(path), HasSubstr("log:\n  level: DEBUG\n"));

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  ::testing::internal::CaptureStdout();
  // The result reports the failed save, yet the new level is kept in memory and not rolled back to
  // DEBUG.
  EXPECT_FALSE(config.SetLogLevel("TRACE"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(config.GetLogLevel(), "TRACE");
}

}  // namespace
}  // namespace dravik::config

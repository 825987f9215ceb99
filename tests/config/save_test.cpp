/*
 * Checks saving by round trip: a test writes a file, loads it into a Configuration, may change
 * values through setters, saves, and compares the text, the file on disk and the directory
 * listing. LoadConfig comes before a save that should work, because a Configuration that has
 * loaded nothing has no known format and refuses. Tests of refused or failed saves call SaveConfig
 * directly with standard output captured, then check that the old file and the directory are as
 * they were.
 */
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_fixture.hpp"

namespace dravik::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class SaveTest : public ConfigFileTest {};

TEST_F(SaveTest, YamlWithOnlyTheUrlGainsTheDefaultsTheAgentAskedFor) {
  const auto path = write("agent.yml", "management:\n  url: https://mgmt.example.test\n");
  Configuration config;
  ASSERT_TRUE(config.LoadConfig(path));

  // This comparison has to run before the getters below. At this point the saved text holds only
  // what was loaded, with an empty vantrelId, a null enabled and no timeout or log section.
  const std::string asLoaded = "management:\n  vantrelId: \"\"\n  url: https://mgmt.example.test\n  enabled: null\n";
  EXPECT_EQ(saved(config), asLoaded);
  EXPECT_EQ(read(path), asLoaded);

  // These calls change what is saved as well as returning values: a default handed out by a getter
  // becomes part of the configuration, so 60, 300, 3, INFO and enabled true turn up in the next
  // save.
  EXPECT_EQ(config.GetShortTimeoutInSec(), 60s);
  EXPECT_EQ(config.GetLongTimeoutInSec(), 300s);
  EXPECT_EQ(config.GetConnectionRetry(), 3);
  EXPECT_EQ(config.GetLogLevel(), "INFO");
  EXPECT_EQ(config.GetLogFile(), "");
  EXPECT_TRUE(config.IsManagementEnabled());

  // The log section gains a level but no file entry, since GetLogFile returned an empty string and
  // an empty file name is left out.
  const std::string withDefaults =
      "management:\n  vantrelId: \"\"\n  url: https://mgmt.example.test\n  enabled: true\n"
      "connectionTimeoutInSec:\n  short: 60\n  long: 300\n  retryCount: 3\n"
      "log:\n  level: INFO\n";
  EXPECT_EQ(saved(config), withDefaults);
  EXPECT_EQ(read(path), withDefaults);
}

TEST_F(SaveTest, JsonIsCompactInFieldOrderAndReadsBackTheSame) {
  // The keys are deliberately out of order and "extra" is unknown, so the test shows that the
  // output order does not follow the input and that unknown keys are dropped.
  const auto path =
      write("agent.json", R"({"log":{"level":"DEBUG","file":"/var/log/dravik.log"},"extra":[1,2],)"
                          R"("nanoServiceURL":{"zeta":"http://z:1","alpha":"http://a:2"},)"
                          R"("apiServiceURL":"http://api:8080",)"
                          R"("connectionTimeoutInSec":{"retryCount":5,"long":600,"short":30},)"
                          R"("management":{"enabled":false,"url":"https://m.test/a?b=1&c=2","vantrelId":"v-1"}})");
  const std::string expected =
      R"({"management":{"vantrelId":"v-1","url":"https://m.test/a?b=1\u0026c=2","enabled":false},)"
      R"("connectionTimeoutInSec":{"short":30,"long":600,"retryCount":5},"apiServiceURL":"http://api:8080",)"
      R"("nanoServiceURL":{"alpha":"http://a:2","zeta":"http://z:1"},)"
      R"("log":{"file":"/var/log/dravik.log","level":"DEBUG"}})";
  Configuration config;
  ASSERT_TRUE(config.LoadConfig(path));
  EXPECT_EQ(config.APIServiceURL(), "http://api:8080");
  EXPECT_EQ(config.NanoServiceURL(),
            (std::map<std::string, std::string>{{"alpha", "http://a:2"}, {"zeta", "http://z:1"}}));
  EXPECT_EQ(saved(config), expected);
  EXPECT_EQ(read(path), expected);

  Configuration reread;
  ASSERT_TRUE(reread.LoadConfig(path));
  EXPECT_EQ(reread.GetManagementURL(), "https://m.test/a?b=1&c=2");
  EXPECT_EQ(saved(reread), expected);
}

TEST_F(SaveTest, JsonAlwaysWritesBothObjects) {
  Configuration config;
  ASSERT_TRUE(config.LoadConfig(write("agent.json", R"({"management":{"url":"https://m.test"}})")));
  // Only management was given, yet connectionTimeoutInSec and log are written too, the first empty
  // and the second with an empty level. The YAML output in the first test leaves such sections
  // out.
  EXPECT_EQ(saved(config), R"({"management":{"vantrelId":"","url":"https://m.test","enabled":null},)"
                           R"("connectionTimeoutInSec":{},"log":{"level":""}})");
}

// Strings that a YAML reader would take for null, a boolean or a number are
// quoted, so they come back as the same strings.
TEST_F(SaveTest, YamlStringsComeBackUnchanged) {
  // The double backslashes leave the escapes to the YAML reader, so j holds one carriage return
  // and k holds CR, LF, tab and 0x7F after loading.
  const auto path = write("agent.yml",
                          "nanoServiceURL:\n  a: \"null\"\n  b: \"yes\"\n  c: \"1.5\"\n  d: \"~\"\n  e: \"0x10\"\n"
                          "  f: \"0o17\"\n  g: \"a: b\"\n  h: \" padded \"\n  i: \"\"\n"
                          "  j: \"\\r\"\n  k: \"a\\r\\nb\\tc\\x7F\"\n");
  Configuration config;
  ASSERT_TRUE(config.LoadConfig(path));
  // Without quotes in the output this could be read as the number 7 and lose its zeros.
  config.SetVantrelID("007");
  // The map is copied before the save, so the last comparison is against the values as first
  // loaded.
  const auto nano = config.NanoServiceURL();
  const auto text = saved(config);
  EXPECT_THAT(text, HasSubstr("  b: \"yes\"\n  c: \"1.5\"\n"));
  EXPECT_THAT(text, HasSubstr("  e: \"0x10\"\n  f: \"0o17\"\n"));

  Configuration reread;
  ASSERT_TRUE(reread.LoadConfig(path));
  EXPECT_EQ(reread.NanoServiceURL(), nano);
  EXPECT_EQ(reread.GetVantrelID(), "007");
}

// A save writes only a file that the next start reads back as the values
// held; anything else is refused before the old file is touched.
TEST_F(SaveTest, OnlyWhatLoadsBackIsSaved) {
  struct Case {
    const char* name;
    std::string vantrelId;
    std::string url;
    std::optional<std::string> refusal;  // a part of the error text; none: saved
  };
  // This is 2097152 bytes, so the reported size of the whole document, slightly larger, still
  // starts with 2097. The limit in the other messages, 1048576, is 1024 * 1024.
  const std::string huge(2 * 1024 * 1024, 'v');
  // The last case marks the accepting side of the limit: 1000 * 1024 is 1024000 bytes, which
  // leaves 24576 for the rest of the document.
  const Case cases[] = {
      {"agent.yml", huge, "https://m.test", "configuration of 2097"},
      {"agent.json", huge, "https://m.test", "is larger than 1048576 bytes"},
      {"agent.json", "id", huge, "is larger than 1048576 bytes"},
      // JSON text holds no invalid UTF-8: the writer would put U+FFFD in its place.
      {"agent.json", "id-\xff", "https://m.test", "would load back changed"},
      {"agent.yml", "a\x01\n\tb\x7f", " https://m.test/\r", std::nullopt},
      {"agent.json", "a\x01\n\tb\x7f", " https://m.test/\r", std::nullopt},
      {"agent.yml", std::string(1000 * 1024, 'v'), "https://m.test", std::nullopt},
  };
  for (const auto& c : cases) {
    // Making the right side a std::string compares the characters. Two const char pointers would
    // be compared by address.
    const std::string original =
        c.name == std::string("agent.yml") ? "management:\n  url: https://before.test\n" : R"({"management":{}})";
    const auto path = write(c.name, original);
    Configuration config;
    ASSERT_TRUE(config.LoadConfig(path));
    config.SetVantrelID(c.vantrelId);
    config.SetManagementURL(c.url);

    ::testing::internal::CaptureStdout();
    const auto result = config.SaveConfig();
    const auto printed = ::testing::internal::GetCapturedStdout();
    // The file is loaded again in both branches: after a refusal the old file must still be
    // usable.
    Configuration reread;
    const auto loaded = reread.LoadConfig(path);
    ASSERT_TRUE(loaded) << c.name << " " << c.url.size() << ": " << loaded.error().Message();
    if (c.refusal) {
      ASSERT_FALSE(result) << c.name << " " << c.vantrelId.size() << " " << c.url.size();
      EXPECT_THAT(result.error().Message(), HasSubstr(*c.refusal));
      EXPECT_EQ(printed, "");
      EXPECT_EQ(read(path), original);
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().Message();
      EXPECT_EQ(reread.GetVantrelID(), c.vantrelId) << c.name;
      // The expected value comes from the getter and not from c.url, so the test asks only that
      // both objects agree on the URL.
      EXPECT_EQ(reread.GetManagementURL(), config.GetManagementURL()) << c.name;
    }
    EXPECT_THAT(entries(), ElementsAre(c.name));
    // The cases use two file names, so a leftover file would show up in the next case's listing.
    std::filesystem::remove(path);
  }
}

TEST_F(SaveTest, SaveWithoutAKnownFormatWritesNothing) {
  Configuration config;
  ::testing::internal::CaptureStdout();
  const auto result = config.SaveConfig();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "Not an supported config file format ");
  EXPECT_TRUE(entries().empty());
}

TEST_F(SaveTest, FailedRenameLeavesNoTemporaryFile) {
  const auto path = write("agent.yml", "management:\n  url: https://m.test\n");
  Configuration config;
  ASSERT_TRUE(config.LoadConfig(path));
  // The file is swapped for a directory only after loading, so the save knows its format and path
  // and fails when it puts the new file in place.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  std::filesystem::create_directory(path + "/inside");  // a non-empty directory stays in the way for root too

  ::testing::internal::CaptureStdout();
  const auto result = config.SaveConfig();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result);
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
  EXPECT_THAT(entries(), ElementsAre("agent.yml"));
}

// A full disk, played by a file size limit, which binds root as well.
TEST_F(SaveTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string original = "management:\n  url: https://m.test\n";
  const auto path = write("agent.yml", original);
  Configuration config;
  ASSERT_TRUE(config.LoadConfig(path));
  // 65536 bytes are well above the 4096 byte file limit set below but under the 1048576 byte limit
  // on a configuration, so the save gets as far as writing.
  config.SetVantrelID(std::string(64 * 1024, 'v'));

  rlimit limitBefore{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limitBefore), 0);
  rlimit small = limitBefore;
  // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
  // again.
  small.rlim_cur = 4096;
  // By default SIGXFSZ ends the process. When it is ignored, the write fails with EFBIG and
  // SaveConfig can report the error. Limit and handler are put back before the assertions, because
  // a failed ASSERT leaves the function at once.
  const auto handlerBefore = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStdout();
  const auto result = config.SaveConfig();
  ::testing::internal::GetCapturedStdout();
  ::setrlimit(RLIMIT_FSIZE, &limitBefore);
  std::signal(SIGXFSZ, handlerBefore);

  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), HasSubstr("file too large"));
  EXPECT_EQ(read(path), original);
  EXPECT_THAT(entries(), ElementsAre("agent.yml"));
}

TEST_F(SaveTest, ModesAndLinksAreKept) {
  namespace fs = std::filesystem;
  const auto path = write("agent.yml", "management:\n  url: https://m.test\n");
  Configuration config;
  ASSERT_TRUE(config.LoadConfig(path));

  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  saved(config);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  fs::remove(path);
  // With umask 077 a plain creation would give at most 0600, so the 0644 expected below shows that
  // the mode of a new file does not depend on the umask.
  const mode_t umaskBefore = ::umask(077);
  saved(config);
  ::umask(umaskBefore);
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0644));

  // The path becomes a link to real.yml. The save has to change the target's text while the link
  // itself stays, as a rename onto the link would replace it with a regular file.
  const auto target = write("real.yml", "management:\n  url: https://link.test\n");
  fs::remove(path);
  fs::create_symlink(target, path);
  ASSERT_TRUE(config.LoadConfig(path));
  config.SetVantrelID("through-link");
  saved(config);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_THAT(read(target), HasSubstr("vantrelId: through-link"));
  EXPECT_THAT(entries(), ElementsAre("agent.yml", "real.yml"));
}

}  // namespace
}  // namespace dravik::config

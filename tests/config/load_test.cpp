/*
 * Checks how Configuration::LoadConfig turns YAML and JSON files into settings: choice of format,
 * error texts, number ranges, defaults and merging. Most tests are tables whose rows are written
 * to a real file, loaded and compared, with the row's name or content streamed into the assertion
 * to identify a failing row. The tests for failed loads and for left-out keys load repeatedly into
 * one object, because what it held before is the thing under test.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_fixture.hpp"

namespace dravik::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Both formats carry the same URL, so one expectation serves every row that uses them.
constexpr const char* kYaml = "management:\n  url: https://mgmt.example.test\n";
constexpr const char* kJson = R"({"management":{"url":"https://mgmt.example.test"}})";

class LoadTest : public ConfigFileTest {};

TEST_F(LoadTest, FormatFollowsTheExtensionInAnyLetterCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"Agent.YML", kYaml}, {"agent.yaml", kYaml}, {"agent.Yaml", kYaml}, {"agent.json", kJson}, {"AGENT.JSON", kJson},
  };
  for (auto [name, content] : cases) {
    Configuration config;
    const auto loaded = config.LoadConfig(write(name, content));
    ASSERT_TRUE(loaded) << name << ": " << loaded.error().Message();
    EXPECT_EQ(config.GetManagementURL(), "https://mgmt.example.test") << name;
  }
}

TEST_F(LoadTest, OtherExtensionsAreRefusedAsWritten) {
  // The dot in the directory name must not count: "conf.d/agent" has no extension, so its message
  // ends after the space.
  std::filesystem::create_directory(pathOf("conf.d"));
  // Only the last extension matters, so "agent.yml.bak" is refused as .bak, and the message keeps
  // the letter case of the name.
  const std::pair<const char*, const char*> cases[] = {
      {"agent.conf", "Not an supported config file format .conf"},
      {"agent.Conf", "Not an supported config file format .Conf"},
      {"agent.yml.bak", "Not an supported config file format .bak"},
      {"agent", "Not an supported config file format "},
      {"conf.d/agent", "Not an supported config file format "},
  };
  for (auto [name, message] : cases) {
    Configuration config;
    // The content is valid YAML in every row, so the refusal can only come from the name.
    const auto loaded = config.LoadConfig(write(name, kYaml));
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.error().Message(), message);
  }
}

TEST_F(LoadTest, MissingOrUnreadableFileIsAnError) {
  Configuration config;
  const auto missing = config.LoadConfig(pathOf("absent.yml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + pathOf("absent.yml") + ": No such file or directory");

  // On Linux a directory can be opened for reading and fails only at the read, hence "read" in
  // this message where the missing file gives "open". The rest of the text comes from the system
  // and is left unchecked.
  std::filesystem::create_directory(pathOf("dir.yml"));
  const auto directory = config.LoadConfig(pathOf("dir.yml"));
  ASSERT_FALSE(directory);
  EXPECT_THAT(directory.error().Message(), StartsWith("read " + pathOf("dir.yml") + ": "));
}

// Each case ends the load with an error; what the object held before must be
// untouched, including members the bad file set before its faulty one.
TEST_F(LoadTest, FailedLoadChangesNothing) {
  struct badFile {
    const char* name;
    const char* content;
    const char* message;  // a part of the error text
  };
  // The numbers sit just outside or well outside their type: 65536 is one more than 16 bits hold,
  // and 300 is above the 8-bit limit of 255. JSON judges the notation, not the value, so 60.0 and
  // 1e2 are refused although both are whole. The rows with raw bytes are malformed UTF-8, in
  // values and in a key. Rows that set vantrelId to "changed" before the fault would expose a load
  // that applies members as it parses them.
  const badFile cases[] = {
      {"a.yml", "management:\n  vantrelId: changed\nconnectionTimeoutInSec:\n  retryCount: 300\n",
       "yaml: line 4: connectionTimeoutInSec.retryCount: 300 is not an unsigned 8-bit integer"},
      {"a.yml", "connectionTimeoutInSec:\n  short: 65536\n", "short: 65536 is not an unsigned 16-bit integer"},
      {"a.yml", "connectionTimeoutInSec:\n  long: -1\n", "long: -1 is not an unsigned 16-bit integer"},
      {"a.yml", "connectionTimeoutInSec:\n  retryCount: 1.5\n", "retryCount: 1.5 is not"},
      {"a.yml", "connectionTimeoutInSec:\n  short: \"60\"\n", "short: expected an unsigned 16-bit integer"},
      {"a.yml", "connectionTimeoutInSec:\n  short: [60]\n", "short: expected an unsigned 16-bit integer"},
      {"a.yml", "management:\n  enabled: maybe\n", "enabled: expected true or false"},
      {"a.yml", "management:\n  enabled: \"false\"\n", "enabled: expected true or false"},
      {"a.yml", "management:\n  url: [a, b]\n", "url: expected a string"},
      {"a.yml", "management: [\n", "yaml: "},
      {"a.yml", "management:\n  url: a\nmanagement:\n  url: b\n", "line 3: management: key appears twice"},
      {"a.yml", "management:\n  url: a\n  url: b\n", "management.url: key appears twice"},
      {"a.yml", "just text\n", "document: expected a mapping"},
      {"a.yml", "apiServiceURL: \x8B\n", "line 1: apiServiceURL: expected a UTF-8 string"},
      {"a.yml", "log:\n  file: \"\xC0\xAF\"\n", "log.file: expected a UTF-8 string"},
      {"a.yml", "log:\n  file: \"\xED\xA0\x80\"\n", "log.file: expected a UTF-8 string"},
      {"a.yml", "nanoServiceURL:\n  \xFF: http://s\n", "line 2: nanoServiceURL: expected a UTF-8 key"},
      {"a.json", R"({"management":{"vantrelId":"changed"},"connectionTimeoutInSec":{"retryCount":300}})",
       "json: connectionTimeoutInSec.retryCount: 300 is not an unsigned 8-bit integer"},
      {"a.json", R"({"connectionTimeoutInSec":{"short":65536}})", "short: 65536 is not"},
      {"a.json", R"({"connectionTimeoutInSec":{"short":2.5}})", "short: expected an unsigned 16-bit integer without"},
      {"a.json", R"({"connectionTimeoutInSec":{"short":60.0}})", "short: expected an unsigned 16-bit integer without"},
      {"a.json", R"({"connectionTimeoutInSec":{"long":1e2}})", "long: expected an unsigned 16-bit integer without"},
      {"a.json", R"({"connectionTimeoutInSec":{"long":-5}})", "long: -5 is not"},
      {"a.json", R"({"connectionTimeoutInSec":{"retryCount":"3"}})", "retryCount: expected an unsigned 8-bit"},
      {"a.json", R"({"management":{"url":5}})", "management.url: expected a string"},
      {"a.json", R"({"management":{"enabled":"false"}})", "enabled: expected true or false"},
      {"a.json", R"({"management":{"vantrelId":"changed"},"log":[]})", "log: expected an object"},
      {"a.json", R"({"nanoServiceURL":{"stats":1}})", "nanoServiceURL.stats: expected a string"},
      {"a.json", "[]", "json: document: expected an object"},
      {"a.json", "", "json: "},
      {"a.json", R"({"management":)", "json: "},
  };

  Configuration config;
  const auto good = write("good.yml",
                          "management:\n  vantrelId: kept\n  url: https://kept.test\n"
                          "connectionTimeoutInSec:\n  retryCount: 4\nnanoServiceURL:\n  stats: http://s\n");
  ASSERT_TRUE(config.LoadConfig(good));
  // The saved text covers the whole object, so one comparison per row checks all members that a
  // save writes. This first save also puts good.yml into the form that later saves repeat.
  const auto before = saved(config);
  for (const auto& bad : cases) {
    // Rows share the names a.yml and a.json; each write replaces the content of the row before.
    const auto loaded = config.LoadConfig(write(bad.name, bad.content));
    ASSERT_FALSE(loaded) << bad.content;
    EXPECT_THAT(loaded.error().Message(), HasSubstr(bad.message)) << bad.content;
    // The path stays too: the save writes good.yml, not the bad file.
    EXPECT_EQ(saved(config), before) << bad.content;
    // Checked after the save above, which would have overwritten this file if the failed load had
    // switched the path.
    EXPECT_EQ(read(pathOf(bad.name)), bad.content);
  }
}

TEST_F(LoadTest, NumbersUpToTheirWidthAreAccepted) {
  struct goodFile {
    const char* name;
    const char* content;
    std::chrono::seconds shortTimeout;
    std::chrono::seconds longTimeout;
    unsigned retries;
  };
  // 65535 and 255 are the largest values of 16 and 8 bits. A zero, a null or an absent number
  // gives the default: 60 s for short, 300 s for long and 3 retries. So the row with short +7 and
  // zeros elsewhere yields 7 s, 300 s and 3. In the row of prefixes, 010 is 10, 0x1F is 31 and
  // 0o17 is 15.
  const goodFile cases[] = {
      {"a.yml", "connectionTimeoutInSec:\n  short: 65535\n  long: 1\n  retryCount: 255\n", 65535s, 1s, 255},
      // Leading zeros stay decimal (YAML 1.2), hex and octal need their prefix.
      {"a.yml", "connectionTimeoutInSec:\n  short: 010\n  long: 0x1F\n  retryCount: 0o17\n", 10s, 31s, 15},
      {"a.yml", "connectionTimeoutInSec:\n  short: +7\n  long: 0\n  retryCount: 0\n", 7s, 300s, 3},
      {"a.yml", "connectionTimeoutInSec:\n  short:\n  long: ~\n", 60s, 300s, 3},
      {"a.json", R"({"connectionTimeoutInSec":{"short":65535,"long":1,"retryCount":255}})", 65535s, 1s, 255},
      {"a.json", R"({"connectionTimeoutInSec":{"short":0,"long":null}})", 60s, 300s, 3},
  };
  for (const auto& good : cases) {
    Configuration config;
    const auto loaded = config.LoadConfig(write(good.name, good.content));
    ASSERT_TRUE(loaded) << good.content << loaded.error().Message();
    EXPECT_EQ(config.GetShortTimeoutInSec(), good.shortTimeout) << good.content;
    EXPECT_EQ(config.GetLongTimeoutInSec(), good.longTimeout) << good.content;
    // Widened to the type of the table's column, so both sides compare as unsigned.
    EXPECT_EQ(unsigned{config.GetConnectionRetry()}, good.retries) << good.content;
  }
}

TEST_F(LoadTest, ManagementIsEnabledUnlessSetToFalse) {
  // Only an explicit false disables management; a missing key and a null both leave it enabled.
  // The four YAML rows and the four JSON rows state the same cases.
  const std::pair<const char*, bool> cases[] = {
      {"management:\n  url: u\n  enabled: false\n", false},
      {"management:\n  url: u\n  enabled: true\n", true},
      {"management:\n  url: u\n", true},
      {"management:\n  url: u\n  enabled: null\n", true},
      {R"({"management":{"url":"u","enabled":false}})", false},
      {R"({"management":{"url":"u","enabled":true}})", true},
      {R"({"management":{"url":"u"}})", true},
      {R"({"management":{"url":"u","enabled":null}})", true},
  };
  for (auto [content, enabled] : cases) {
    Configuration config;
    // LoadConfig goes by the extension, so the file name is derived from the content: a leading
    // brace means JSON.
    const auto loaded = config.LoadConfig(write(content[0] == '{' ? "a.json" : "a.yml", content));
    ASSERT_TRUE(loaded) << content;
    EXPECT_EQ(config.IsManagementEnabled(), enabled) << content;
  }
}

// YAML forbids a repeated key (refused above); JSON leaves it to the reader,
// and the last value is the one taken, as JSON readers commonly do.
TEST_F(LoadTest, RepeatedJsonKeyTakesItsLastValue) {
  // The repeats sit at two depths. Inside "management" the second url wins. At the top level the
  // second "log" object replaces the first instead of merging with it, so level DEBUG is lost and
  // the getter falls back to INFO.
  Configuration config;
  ASSERT_TRUE(config.LoadConfig(write("a.json", R"({"management":{"url":"https://one.test","url":"https://two.test"},)"
                                                R"("log":{"level":"DEBUG"},"log":{"file":"/var/log/a"}})")));
  EXPECT_EQ(config.GetManagementURL(), "https://two.test");
  EXPECT_EQ(config.GetLogFile(), "/var/log/a");
  EXPECT_EQ(config.GetLogLevel(), "INFO");  // the whole first "log" is replaced
}

TEST_F(LoadTest, KeysLeftOutOfTheFileKeepTheirValues) {
  Configuration config;
  const auto path = write("agent.yml",
                          "management:\n  vantrelId: acct-1\n  url: https://one.test\n"
                          "connectionTimeoutInSec:\n  retryCount: 5\n"
                          "nanoServiceURL:\n  stats: http://stats\n  events: http://events-old\n"
                          "log:\n  file: /var/log/dravik.log\n");
  ASSERT_TRUE(config.LoadConfig(path));
  // Reading the level has a side effect that the last check relies on: the default becomes a
  // stored value and must then survive the second load.
  EXPECT_EQ(config.GetLogLevel(), "INFO");  // the default is stored now

  // Same path, fewer keys: vantrelId, the timeout section and the log section are gone, and of the
  // services only events is repeated.
  write("agent.yml",
        "management:\n  url: https://two.test\n"
        "nanoServiceURL:\n  events: http://events-new\n  topo: http://topo\n");
  ASSERT_TRUE(config.LoadConfig(path));

  EXPECT_EQ(config.GetVantrelID(), "acct-1");
  EXPECT_EQ(config.GetManagementURL(), "https://two.test");
  // The whole section is missing from the second file, so 5 can only come from the first load; a
  // reset would give the default of 3.
  EXPECT_EQ(config.GetConnectionRetry(), 5);
  EXPECT_EQ(config.GetLogFile(), "/var/log/dravik.log");
  // Services merge key by key: events is overwritten, stats is kept from the first file and topo
  // is added. Comparing the complete map also catches an entry that should not be there.
  const std::map<std::string, std::string> services{
      {"events", "http://events-new"}, {"stats", "http://stats"}, {"topo", "http://topo"}};
  EXPECT_EQ(config.NanoServiceURL(), services);
  // The second file has no log section, so both the path from the first file and the stored
  // default level must appear in the saved text.
  EXPECT_THAT(saved(config), HasSubstr("log:\n  file: /var/log/dravik.log\n  level: INFO\n"));
}

}  // namespace
}  // namespace dravik::config

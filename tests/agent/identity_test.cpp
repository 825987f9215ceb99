/*
 * Tests how getSerialNo and getMAC turn the controller's answers into the agent's identity, using
 * a real data directory and log file under a temporary directory. Each test sets the controller's
 * answer or the content of the serial number file, runs the coroutine to its end on the fixture's
 * io_context, then checks the result, the file and the log. The fixture starts with a controller
 * that implements neither query, so tests that leave the serial number alone exercise the file.
 * Log entries add up within a test, which is why some checks compare counts.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>

#include "agent/identity.hpp"
#include "common/qzerrors/not_implemented.hpp"
#include "logging/logger.hpp"
#include "tests/agent/fakes.hpp"
#include "tests/support/log_entries.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/test_log_settings.hpp"

namespace dravik::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeController;

class IdentityTest : public ::testing::Test {
 protected:
  using LogSettings = TestLogSettings;

  void SetUp() override {
    fs::create_directory(dataDir);
    logSettings.file = (tempDir.Path() / "identity.log").string();
    logging::Init(logSettings);
    // The kind of this error, not its text, is what lets getSerialNo turn to the file and getMAC
    // answer with an empty MAC.
    controller.serialNo = qzerrors::ErrNotImplemented("Function only supported on onboard");
    controller.mac = qzerrors::ErrNotImplemented("Function only supported on onboard");
  }
  void TearDown() override {
    // Logging is set up globally, so it is moved off this test's file before the fixture goes
    // away.
    LogSettings toStdout;
    logging::Init(toStdout);
    // Gives back the write permission that one test takes away; without it the directory's content
    // could not be deleted. It runs here so that a failed assertion cannot skip it.
    fs::permissions(dataDir, fs::perms::owner_all);
  }

  // Hands the task's value to run through a reference, since the completion handler there receives
  // only the exception.
  template <class T>
  static boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>& result) {
    result.emplace(co_await std::move(task));
  }

  // Drives a coroutine to its end from synchronous test code. An exception thrown by the task is
  // rethrown in the completion handler and leaves through run_for, so it fails the test.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    boost::asio::co_spawn(io, store(std::move(task), result), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // An io_context that ran out of work stays stopped. Without the restart, the second call in a
    // test would run nothing and end in the exception below.
    io.restart();
    // Returns as soon as no work is left; the ten seconds only bound a task that hangs.
    io.run_for(std::chrono::seconds(10));
    if (!result) throw std::runtime_error("task did not complete");
    return std::move(*result);
  }

  Expected<std::string> serialNo() { return run(getSerialNo(controller, dataDir.string())); }
  Expected<std::string> mac() { return run(getMAC(controller)); }

  fs::path serialNoFile() const { return dataDir / ".serialNo.dat"; }
  // Reads in binary mode so that line ends and NUL bytes are compared exactly. A missing file
  // reads as an empty string.
  std::string fileContent() const {
    std::ifstream in(serialNoFile(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Replaces any earlier content. The temporary stream closes at the end of the statement, so the
  // bytes are written before the next call reads them.
  void writeFile(const std::string& content) const { std::ofstream(serialNoFile(), std::ios::binary) << content; }

  // "level: msg" of the "agent" logger's entries.
  std::vector<std::string> logs() const {
    std::vector<std::string> entries;
    for (const auto& entry : dravik::testing::ReadLog(logSettings.file, "agent")) entries.push_back(entry.Text());
    return entries;
  }

  // Compared as a whole, level included, so a change to the wording or level of this warning fails
  // the tests.
  static constexpr const char* kRegenerated =
      "warning: Error while reading serial no. Either its not present or invalid. Generating New UUID.";

  // Declared before dataDir because members are initialized in order and dataDir is built from its
  // path.
  dravik::testing::TempDir tempDir{"identity_test-"};
  boost::asio::io_context io;
  // The log file lies beside it: a test takes the data directory's write
  // permission.
  const fs::path dataDir = tempDir.Path() / "data";
  LogSettings logSettings;
  FakeController controller;
};

// Accepts just the form of a freshly generated random UUID: version digit 4, then a variant digit
// of 8, 9, a or b. The value 6ba7b810-9dad-11d1-80b4-00c04fd430c8 used below fails, as its third
// group starts with 1, so a file's old value cannot pass for a new one.
bool isCanonicalLowerCaseUUID(const std::string& text) {
  static const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, canonical);
}

TEST_F(IdentityTest, TheControllersSerialNumberWins) {
  controller.serialNo = std::string("SN-0042");
  EXPECT_EQ(serialNo().value(), "SN-0042");

  // A successful but empty answer is an error of its own and does not lead to the file.
  controller.serialNo = std::string();
  auto empty = serialNo();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "serialNo cannot be empty");

  // Any other failure is the controller's, and no file stands in for it.
  controller.serialNo = Error("Bad Status: 500");
  auto failed = serialNo();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Bad Status: 500");
  // The same text without the not-implemented kind is no reason for an own identity.
  controller.serialNo = Error("Function only supported on onboard");
  EXPECT_FALSE(serialNo());
  EXPECT_FALSE(fs::exists(serialNoFile()));
  EXPECT_TRUE(logs().empty());
}

TEST_F(IdentityTest, AnOwnUUIDIsCreatedOnceAndKept) {
  auto first = serialNo();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(isCanonicalLowerCaseUUID(*first)) << *first;
  EXPECT_EQ(fileContent(), *first) << "no line end";
  struct stat info {};
  ASSERT_EQ(::stat(serialNoFile().c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits besides the permissions, so none of them may
  // be set either.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_THAT(logs(), ::testing::ElementsAre(kRegenerated));

  // The second call finds the file written by the first, so the value repeats and no further
  // warning appears.
  EXPECT_EQ(serialNo().value(), *first);
  EXPECT_EQ(logs().size(), 1u) << "a valid file is used silently";

  // Another installation gets another identity.
  fs::remove(serialNoFile());
  EXPECT_NE(serialNo().value(), *first);
}

// Surrounding white space is dropped from the result but stays in the file. Letter case, braces,
// the urn prefix and missing hyphens are kept as found, and a version other than 4 is accepted.
TEST_F(IdentityTest, AcceptedFormsAreReturnedAsFoundAndTheFileIsLeftAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\n", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
      {"  6ba7b8109dad11d180b400c04fd430c8\t", "6ba7b8109dad11d180b400c04fd430c8"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8\r\n", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
  };
  for (const auto& [content, expected] : cases) {
    writeFile(content);
    EXPECT_EQ(serialNo().value(), expected) << content;
    EXPECT_EQ(fileContent(), content);
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(IdentityTest, MalformedFilesAreReplacedWithAWarning) {
  // The case with an explicit length of 37 holds the 36 characters of a valid UUID plus a NUL,
  // which a plain literal would lose. The one before it shows that a line break is tolerated only
  // at the ends, not between two UUIDs.
  const std::string cases[] = {
      "",
      "abc",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",    // one digit short
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8x",  // one character too many
      "6ba7b810x9dad-11d1-80b4-00c04fd430c8",   // separator not a hyphen
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",   // not a hex digit
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",  // brace not closed
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430cZ",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8\n6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c8\0", 37),
      std::string(100000, '6'),
  };
  std::set<std::string> seen;
  for (const auto& content : cases) {
    writeFile(content);
    // Earlier cases have left their warnings in the log, so each case checks for exactly one more.
    const auto before = logs().size();
    auto replaced = serialNo();
    ASSERT_TRUE(replaced) << content.substr(0, 60);
    EXPECT_TRUE(isCanonicalLowerCaseUUID(*replaced));
    EXPECT_EQ(fileContent(), *replaced);
    EXPECT_EQ(logs().size(), before + 1);
    EXPECT_EQ(logs().back(), kRegenerated);
    // The insertion reports false for a value already in the set, which would mean that two
    // replacements were equal.
    EXPECT_TRUE(seen.insert(*replaced).second) << "each replacement is new";
  }
}

TEST_F(IdentityTest, AFileThatCannotBeWrittenIsAnError) {
  if (::geteuid() == 0) {
    // Permissions do not stop root: a directory in the file's place does.
    fs::create_directory(serialNoFile());
  } else {
    // Without write permission the directory can still be searched, so the file is found to be
    // absent and then cannot be created.
    fs::permissions(dataDir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto failed = serialNo();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Message().empty());
  // The warning comes before the attempt to write, so it is logged although the call fails. The
  // new UUID is not returned, as it could not be kept.
  EXPECT_THAT(logs(), ::testing::ElementsAre(kRegenerated));
}

// Covers addresses of 6, 8 and 20 octets. Dotted input has four digits to a group and is split
// into pairs, so aabb.cc0d.eeff becomes AA:BB:CC:0D:EE:FF.
TEST_F(IdentityTest, MACsInEveryAcceptedFormComeOutUpperCaseWithColons) {
  const std::pair<const char*, const char*> cases[] = {
      {"aa:bb:cc:0d:ee:ff", "AA:BB:CC:0D:EE:FF"},
      {"aa-bb-cc-0d-ee-ff", "AA:BB:CC:0D:EE:FF"},
      {"aabb.cc0d.eeff", "AA:BB:CC:0D:EE:FF"},
      {"AA:BB:CC:0D:EE:FF", "AA:BB:CC:0D:EE:FF"},
      {"00:11:22:33:44:55:66:77", "00:11:22:33:44:55:66:77"},
      {"0011.2233.4455.6677", "00:11:22:33:44:55:66:77"},
      {"00-01-02-03-04-05-06-07-08-09-0a-0b-0c-0d-0e-0f-10-11-12-13",
       "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13"},
  };
  for (auto [given, expected] : cases) {
    controller.mac = std::string(given);
    auto normalized = mac();
    ASSERT_TRUE(normalized) << given << ": " << normalized.error().Message();
    EXPECT_EQ(*normalized, expected);
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(IdentityTest, InvalidMACsAreLoggedAndReturned) {
  const char* cases[] = {
      "",
      "aa:bb:cc:dd:ee",            // five octets
      "aa:bb:cc:dd:ee:ff:00",      // seven octets
      "aa:bb-cc:dd:ee:ff",         // mixed separators
      "aa:bb:cc:dd:ee:fg",         // not a hex digit
      "aabb.ccdd.eeff.0011.2233",  // ten octets
      "aabb.ccdd:eeff",            // wrong group separator
      "a:bb:cc:dd:ee:ff:",
      "aa:bb:cc:dd:ee:ff\n",
  };
  for (const char* given : cases) {
    controller.mac = std::string(given);
    auto invalid = mac();
    ASSERT_FALSE(invalid) << given;
    // The text is quoted exactly as given, even when empty or ending in a line break; the empty
    // case gives "address : invalid MAC address".
    const std::string message = fmt::format("address {}: invalid MAC address", given);
    EXPECT_EQ(invalid.error().Message(), message);
    EXPECT_EQ(logs().back(), fmt::format("error: Invalid MAC {}, Error: {}", given, message));
  }
}

TEST_F(IdentityTest, NoControllerMACIsNoMACAndOtherFailuresPassThrough) {
  // SetUp's not-implemented answer counts as success with an empty MAC, whereas an empty string
  // sent by the controller is invalid, as the test above shows.
  auto none = mac();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "");

  controller.mac = Error("Bad Status: 502");
  auto failed = mac();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Bad Status: 502");
  // Errors from the controller are handed on without a log entry, unlike a MAC that cannot be
  // parsed.
  EXPECT_TRUE(logs().empty());
}

}  // namespace
}  // namespace dravik::agent

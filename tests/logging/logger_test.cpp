/*
 * Exercises the process-wide log from start to output: Init picks the destination and level,
 * GetLogger hands out named loggers, and their lines are read back from a file, a captured
 * descriptor or a pipe. Since the destination is shared state, a test first starts the log where
 * it can read it, then writes, then reads, and the fixture's TearDown sends the log back to
 * standard output. Init and the failure paths write to standard output or error themselves, so
 * captures must be in place before those calls.
 */
#include "logging/logger.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value_to.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_fd.hpp"
#include "tests/support/log_entries.hpp"
#include "tests/support/temp_dir.hpp"

// Counts how often the logger turned it into text.
struct FormatCounter {
  // Points at the test's own counter, so copies of the struct made while logging still count in
  // one place.
  int* count;
};
template <>
struct fmt::formatter<FormatCounter> : fmt::formatter<int> {
  // Increments first and then prints the new count; parsing of the format specification is
  // inherited from the int formatter.
  auto format(const FormatCounter& counter, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*counter.count, ctx);
  }
};

namespace dravik::logging {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class Settings : public settingsInterface {
 public:
  Settings(std::string file, std::string level) : file_(std::move(file)), level_(std::move(level)) {}
  std::string GetLogFile() override { return file_; }
  std::string GetLogLevel() override { return level_; }

 private:
  std::string file_;
  std::string level_;
};

void initLog(std::string file, std::string level) {
  // The settings object lives only until Init returns, while the log it sets up stays in use
  // afterwards.
  Settings settings(std::move(file), std::move(level));
  Init(settings);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every line of `text` as the JSON object it must be.
std::vector<json::object> jsonLines(const std::string& text) {
  // back() on an empty string is undefined, so an empty log returns early as no lines.
  if (text.empty()) return {};
  // A missing final newline means that the last line was not written whole.
  EXPECT_EQ(text.back(), '\n');
  return dravik::testing::JsonLines(text);
}

std::vector<std::string> messages(const std::vector<json::object>& lines) {
  std::vector<std::string> texts;
  // Works for text messages only: value_to throws if msg was nested as an object, and at() throws
  // if it is missing.
  for (const auto& line : lines) texts.push_back(json::value_to<std::string>(line.at("msg")));
  return texts;
}

// How many of the process's open descriptors refer to `path`.
int openDescriptors(const fs::path& path) {
  int count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // An entry whose link cannot be read yields an empty path, which does not match. The kernel
    // reports absolute paths, so `path` has to be absolute as well.
    if (fs::read_symlink(fd.path(), ec) == path) ++count;
  }
  return count;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Starting the log anew with no file name closes the test's file before the members, and with
  // them the temporary directory, are destroyed. It also keeps a test's level from leaking into
  // the next one.
  void TearDown() override { initLog("", "INFO"); }

  // Starts the log in a file of the test's own directory, keeping Init's
  // announcements out of the test output.
  fs::path startFileLog(const std::string& level, const std::string& name = "agent.log") {
    const fs::path path = dir_ / name;
    // The capture lasts until the function returns, so standard output is back in place before the
    // test goes on.
    CapturedFd out(STDOUT_FILENO);
    initLog(path, level);
    return path;
  }

  // Must stay declared before dir_, which is initialised from it.
  dravik::testing::TempDir tempDir_{"logging-test-"};
  const fs::path dir_ = tempDir_.Path();
};

TEST_F(LoggerTest, LineCarriesNameLevelCallerAndMessage) {
  const fs::path path = startFileLog("INFO");
  // Holds the line number of the statement right below, so nothing may be inserted between the
  // two.
  const auto line = std::to_string(__LINE__ + 1);
  GetLogger("agent").Infof("Got {} from <router> & {}", 302, "more");

  const std::string text = readFile(path);
  // The angle brackets and the ampersand are expected as they are, so the logger must run its
  // formatter with HTML escaping off. The time may end in Z or an offset, because this fixture
  // does not set a zone.
  EXPECT_THAT(
      text, MatchesRegex(
                R"(\{"file":"logger_test\.cpp:)" + line +
                R"(","func":"logging::\{anonymous\}::LoggerTest_LineCarriesNameLevelCallerAndMessage_Test::TestBody",)"
                R"("level":"info","msg":"Got 302 from <router> & more","name":"agent",)"
                R"re("time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"\})re"
                "\n"));
}

TEST_F(LoggerTest, MessageThatIsAJsonObjectIsNested) {
  const fs::path path = startFileLog("INFO");
  GetLogger("e2e").Infof("{}", R"({"a":1})");
  GetLogger("e2e").Infof("{}", R"({"a":1)");
  const auto lines = jsonLines(readFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("msg"), (json::object{{"a", 1}}));
  EXPECT_EQ(lines[1].at("msg"), R"({"a":1)");
}

TEST_F(LoggerTest, LongMessagesAreCutWithTheirLengthNoted) {
  const fs::path path = startFileLog("INFO");
  const std::string payload(16 * 1024 * 1024, 'x');
  GetLogger("agent").Errorf("Error decoding message {}", payload);
  // A cut inside a two-byte character drops the whole character.
  const std::string accented = std::string(kMaxMessageBytes - 1, 'a') + "\xC3\xA9tail";
  GetLogger("agent").Infof("{}", accented);
  GetLogger("agent").Infof("{}", std::string(kMaxMessageBytes, 'b'));

  const auto lines = jsonLines(readFile(path));
  ASSERT_EQ(lines.size(), 3u);
  const std::string cut(lines[0].at("msg").as_string());
  // The noted length is that of the whole message: 16777216 bytes of payload plus 23 for "Error
  // decoding message " make 16777239. The note comes on top of the limit and is not counted in it.
  EXPECT_EQ(cut.size(), kMaxMessageBytes + std::string("... (16777239 bytes)").size());
  EXPECT_TRUE(cut.starts_with("Error decoding message xxx"));
  EXPECT_TRUE(cut.ends_with("x... (16777239 bytes)")) << cut.substr(cut.size() - 40);
  // The message has 4095 letters, 2 bytes of accented character and 4 of "tail", 4101 in all. A
  // cut at 4096 would keep half of the character, so 4095 bytes remain.
  EXPECT_EQ(lines[1].at("msg").as_string(), std::string(kMaxMessageBytes - 1, 'a') + "... (4101 bytes)");
  EXPECT_EQ(lines[2].at("msg").as_string(), std::string(kMaxMessageBytes, 'b'))
      << "a message of the limit's length is whole";
}

TEST_F(LoggerTest, NamedLoggersAndTheirFields) {
  // The reference is taken before the log is restarted and used afterwards: a logger has to follow
  // the current destination, not the one present when it was first requested.
  const Logger& agent = GetLogger("agent");
  EXPECT_EQ(&agent, &GetLogger("agent"));
  EXPECT_NE(&agent, &GetLogger("e2e"));

  const fs::path path = startFileLog("INFO");
  // WithField's result carries the added field along the chain. An Error is written as its message
  // text, a JSON object stays an object, and msg moves to fields.msg because the formatter needs
  // that key.
  agent.WithField("serverUrl", std::string("https://router/discover"))
      .WithField("error", Error("connection refused"))
      .WithField("msg", 5)
      .WithField("opts", json::object{{"ipv6", true}})
      .Infof("first");
  GetLogger("e2e").Infof("second");

  const auto lines = jsonLines(readFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("name"), "agent");
  EXPECT_EQ(lines[0].at("serverUrl"), "https://router/discover");
  EXPECT_EQ(lines[0].at("error"), "connection refused");
  EXPECT_EQ(lines[0].at("fields.msg"), 5);
  EXPECT_EQ(lines[0].at("opts"), (json::object{{"ipv6", true}}));
  EXPECT_EQ(lines[0].at("msg"), "first");
  EXPECT_EQ(lines[1].at("name"), "e2e");
  EXPECT_FALSE(lines[1].contains("serverUrl"));
}

// Level words are matched without regard to case. An unsupported word, including WARN and the
// empty one, brings a complaint on standard error and leaves just error lines, not the INFO set.
TEST_F(LoggerTest, LevelWordChoosesWhatIsWritten) {
  struct Case {
    const char* word;
    std::vector<std::string> written;
    bool unsupported;
  };
  const std::vector<std::string> all{"error", "warning", "info", "debug", "trace"};
  const Case cases[] = {
      {"INFO", {"error", "warning", "info"}, false},
      {"info", {"error", "warning", "info"}, false},
      {"DEBUG", all, false},
      {"debug", all, false},
      {"Error", {"error"}, false},
      {"WARN", {"error"}, true},
      {"", {"error"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Set up before Init runs, so that it catches the complaint about the level word.
    CapturedFd err(STDERR_FILENO);
    // Each case gets its own file because an existing log is appended to, and lines of an earlier
    // case would be counted again.
    const fs::path path = startFileLog(c.word, "level" + std::to_string(++n) + ".log");
    const std::string complaint = err.Text();

    const Logger& log = GetLogger("agent");
    log.Errorf("error");
    log.Warnf("warning");
    log.Infof("info");
    log.Debugf("debug");
    log.Tracef("trace");
    const auto lines = jsonLines(readFile(path));
    EXPECT_THAT(messages(lines), ElementsAreArray(c.written));
    // Each message above is the word of its own level, so the two must agree on every line.
    for (const auto& line : lines) EXPECT_EQ(line.at("level"), line.at("msg"));
    if (c.unsupported) {
      EXPECT_THAT(complaint, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                          "ERROR: Not supported log level --" +
                                          std::string(c.word) + "--\n"));
    } else {
      EXPECT_EQ(complaint, "");
    }
  }
}

TEST_F(LoggerTest, DisabledLevelDoesNotFormatItsArguments) {
  startFileLog("ERROR");
  int formatted = 0;
  // The argument is passed but must not be turned into text, which spares the cost of formatting
  // for levels that are off.
  GetLogger("agent").Debugf("{}", FormatCounter{&formatted});
  EXPECT_EQ(formatted, 0);
  GetLogger("agent").Errorf("{}", FormatCounter{&formatted});
  // One and not two: an enabled line formats its arguments a single time.
  EXPECT_EQ(formatted, 1);
}

TEST_F(LoggerTest, FileInMissingDirectoryFallsBackToStdout) {
  const std::string path = dir_ / "missing" / "agent.log";
  CapturedFd out(STDOUT_FILENO);
  initLog(path, "INFO");
  GetLogger("main").Infof("still logging");
  const std::string text = out.Text();

  const std::string announcement = path + "\nerror opening file: open " + path + ": no such file or directory";
  ASSERT_THAT(text, StartsWith(announcement));
  // No newline separates the announcement from the first log line, so the JSON starts exactly
  // where the announcement ends.
  EXPECT_THAT(messages(jsonLines(text.substr(announcement.size()))), ElementsAre("still logging"));
}

TEST_F(LoggerTest, FileIsCreatedWithOpenPermissionsOrAppendedTo) {
  const fs::path existing = dir_ / "existing.log";
  // The temporary stream is closed at the end of this statement, so its line is in the file before
  // Init opens it.
  std::ofstream(existing) << "{\"msg\":\"earlier\"}\n";
  const fs::path created = dir_ / "created.log";

  CapturedFd out(STDOUT_FILENO);
  initLog(existing, "INFO");
  GetLogger("agent").Infof("appended");
  // The mask is cleared so that the file shows the full mode it was created with; under a mask of
  // 022, 0666 would become 0644. The mask belongs to the whole process and is put back right after
  // Init.
  const mode_t mask = ::umask(0);
  initLog(created, "INFO");
  ::umask(mask);
  GetLogger("agent").Infof("new file");
  // The comparison is exact, so it also proves that neither log line went to standard output.
  EXPECT_EQ(out.Text(), existing.string() + "\nLogs will be available at : " + existing.string() + "\n" +
                            created.string() + "\nLogs will be available at : " + created.string() + "\n");

  EXPECT_THAT(messages(jsonLines(readFile(existing))), ElementsAre("earlier", "appended"));
  EXPECT_THAT(messages(jsonLines(readFile(created))), ElementsAre("new file"));
  EXPECT_EQ(fs::status(created).permissions(), fs::perms(0666));
}

// Counts open descriptors to show that each start of the log releases the file of the one before,
// including a switch to standard output.
TEST_F(LoggerTest, RestartClosesTheEarlierFile) {
  const fs::path first = startFileLog("INFO", "first.log");
  EXPECT_EQ(openDescriptors(first), 1);
  const fs::path second = startFileLog("INFO", "second.log");
  EXPECT_EQ(openDescriptors(first), 0);
  EXPECT_EQ(openDescriptors(second), 1);
  GetLogger("agent").Infof("to second");
  initLog("", "INFO");
  EXPECT_EQ(openDescriptors(second), 0);

  EXPECT_EQ(readFile(first), "");
  EXPECT_THAT(messages(jsonLines(readFile(second))), ElementsAre("to second"));
}

// Standard output as a pipe drained by a thread: a pipe, unlike a file,
// splits large writes, so lines from several threads could interleave there.
class PipedStdout {
 public:
  PipedStdout() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    // Text still buffered belongs to the earlier output and has to leave before the descriptor is
    // switched.
    std::fflush(stdout);
    // Once the original is saved and the write end is duplicated onto standard output, the extra
    // write end is closed. If it stayed open, the reader would never see the end of the pipe and
    // join would hang.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    // The reader has to run while the test writes: a pipe holds a limited amount, and writers
    // block once it is full. It takes the read end by value, as `ends` is gone when the
    // constructor returns.
    reader_ = std::thread([this, in = ends[0]] {
      char buf[16384];
      for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
      ::close(in);
    });
  }
  // Joins the reader if the test left early; destroying a thread that is still joinable ends the
  // process.
  ~PipedStdout() { Text(); }

  // Ends the capture and returns what was written.
  const std::string& Text() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end: the reader sees its end
      ::close(saved_);
      // Marks the capture as ended, so a second call, such as the destructor's, skips the join and
      // returns the same text.
      saved_ = -1;
      // The reader appends to text_ without a lock, so the text may be read only after this join.
      reader_.join();
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 6;
  constexpr int kLines = 40;
  // Lines beyond what a pipe takes in one piece; messages are cut long
  // before that, fields are not.
  const std::string padding(20000, 'x');
  PipedStdout out;
  initLog("", "INFO");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread has a logger of its own, but they all write to the one shared destination,
      // which has to keep the lines apart.
      const Logger log = GetLogger("agent").WithField("thread", t).WithField("padding", padding);
      for (int i = 0; i < kLines; ++i) log.Infof("{}", i);
    });
  }
  // Writers must be finished before Text() takes the pipe away from standard output.
  for (auto& thread : threads) thread.join();

  const auto lines = jsonLines(out.Text());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto t = line.at("thread").to_number<int>();
    EXPECT_EQ(json::value_to<std::string>(line.at("padding")), padding);
    // Each thread numbers its lines from 0, so its next message must equal its counter. Lines of
    // different threads may come in any order, those of one thread may not.
    EXPECT_EQ(json::value_to<std::string>(line.at("msg")), std::to_string(next[t]++));
  }
  // With the total of 6 * 40 = 240 lines, a count of 40 per thread rules out lost and repeated
  // lines.
  EXPECT_THAT(next, ::testing::Each(kLines));
}

TEST_F(LoggerTest, EntryThatCannotBeFormattedIsReportedAndDropped) {
  const fs::path path = startFileLog("INFO");
  CapturedFd err(STDERR_FILENO);
  // NaN cannot be written as JSON, so formatting fails; the logger reports that on standard error
  // and must stay usable for the next line.
  GetLogger("agent").WithField("ratio", std::nan("")).Infof("dropped");
  GetLogger("agent").Infof("kept");
  EXPECT_THAT(err.Text(), MatchesRegex("Failed to format log entry, failed to marshal fields to JSON, .*\n"));
  EXPECT_THAT(messages(jsonLines(readFile(path))), ElementsAre("kept"));
}

TEST_F(LoggerTest, LineThatCannotBeWrittenIsReportedOnStderr) {
  // Opening /dev/full succeeds but writing to it fails with "no space left", which makes the write
  // error repeatable. Systems without the device skip the test.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  startFileLog("INFO");
  {
    // This capture hides what Init prints and ends with the block, before the failing line is
    // logged.
    CapturedFd out(STDOUT_FILENO);
    initLog("/dev/full", "INFO");
  }
  CapturedFd err(STDERR_FILENO);
  GetLogger("agent").Infof("lost");
  EXPECT_EQ(err.Text(), "Failed to write to log, No space left on device\n");
}

TEST_F(LoggerTest, FatalWritesTheEntryAndExitsWithStatusOne) {
  const fs::path path = startFileLog("ERROR");
  // The statement runs in a child process, so the exit does not end the test run. The child writes
  // to the same file, which the parent reads afterwards; the entry is there although the level is
  // ERROR, since fatal ranks above it.
  EXPECT_EXIT(GetLogger("main").Fatalf("Fatal error: {}", "no configuration"), ::testing::ExitedWithCode(1), "");
  const auto lines = jsonLines(readFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("level"), "fatal");
  EXPECT_EQ(lines[0].at("msg"), "Fatal error: no configuration");
}

// Needs neither Init nor the fixture, as PlainLog writes to standard error and not to the log. A
// newline is added only where the text lacks one.
TEST(PlainLog, WritesDateTimeTextAndOneLineEnd) {
  CapturedFd err(STDERR_FILENO);
  PlainLog("Invalid config file");
  PlainLog("already ends\n");
  EXPECT_THAT(err.Text(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Invalid config file\n"
                                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} already ends\n"));
}

}  // namespace
}  // namespace dravik::logging

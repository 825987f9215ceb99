/*
 * Pins down the text that JSONFormatter makes of one log entry. The fixture builds entries with a
 * fixed time and level, and each test formats them under one set of options. Some tests compare
 * the raw line, which also fixes key order, escaping and the final newline; others parse the line
 * back and look at single keys. The fixture holds the time zone at UTC, since timestamps are
 * written in local time.
 */
#include "logging/json_formatter.hpp"

#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/value_to.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scoped_time_zone.hpp"

namespace dravik::logging {
namespace {

namespace json = boost::json;
using ::testing::StartsWith;

// 2024-05-01 12:34:56.789 UTC
const auto kTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714566896789));

class JsonFormatterTest : public ::testing::Test {
 protected:
  // Without a caller argument the entry has no source location, and the formatter then leaves out
  // func and file.
  static Entry entry(std::string message, json::object data = {},
                     std::optional<std::source_location> caller = std::nullopt) {
    return Entry{
        .data = std::move(data), .time = kTime, .level = Level::info, .message = std::move(message), .caller = caller};
  }
  static std::string format(const JSONFormatter& formatter, const Entry& e) { return formatter.Format(e).value(); }
  // Parsing throws when the line is not valid JSON, so a malformed line fails the test here; the
  // line end counts as white space.
  static json::object parsed(const std::string& line) { return json::parse(line).as_object(); }

  // As a member it is in force before each test body runs, so the expected times do not depend on
  // the machine's zone.
  ScopedTimeZone utc_{"UTC0"};
};

TEST_F(JsonFormatterTest, TypicalLineHasSortedKeysAndOneLineEnd) {
  const auto where = std::source_location::current();
  const std::string line = format(JSONFormatter{}, entry("Agent state changed to Connected",
                                                         {{"zeta", 1}, {"name", "agent"}, {"alpha", true}}, where));
  // The expected time shows that fractions are cut off, not rounded: 12:34:56.789 is written as
  // 12:34:56.
  EXPECT_EQ(line,
            R"({"alpha":true,"file":"json_formatter_test.cpp:)" + std::to_string(where.line()) +
                R"(","func":"logging::{anonymous}::JsonFormatterTest_TypicalLineHasSortedKeysAndOneLineEnd_Test::)"
                R"(TestBody","level":"info","msg":"Agent state changed to Connected","name":"agent",)"
                R"("time":"2024-05-01T12:34:56Z","zeta":1})"
                "\n");
}

// Nesting needs a complete JSON object, with white space around it allowed. Valid JSON of another
// kind, such as [1,2] or null, stays a string, and so does the unclosed {"a":1.
TEST_F(JsonFormatterTest, MessageThatIsAJsonObjectIsNested) {
  const std::pair<const char*, json::value> cases[] = {
      {R"({"a":1})", json::object{{"a", 1}}},
      {R"( {"b":[1,2.5],"a":{}} )", json::object{{"b", json::array{1, 2.5}}, {"a", json::object{}}}},
      {R"({"a":1)", json::value(R"({"a":1)")},
      {"[1,2]", json::value("[1,2]")},
      {"null", json::value("null")},
      {"", json::value("")},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(parsed(format(JSONFormatter{}, entry(message)))["msg"], expected) << message;
  }
  // Keys inside a nested message are sorted too: z, a comes out as a, z.
  EXPECT_EQ(format(JSONFormatter{.DisableTimestamp = true}, entry(R"({"z":1,"a":2})")),
            R"({"level":"info","msg":{"a":2,"z":1}})"
            "\n");
}

TEST_F(JsonFormatterTest, FieldsNamedLikeFormatterKeysMoveAside) {
  const json::object fields{{"msg", "m"},           {"time", "t"}, {"level", "l"},
                            {"logging_error", "e"}, {"func", "f"}, {"file", "g"}};
  auto withCaller = parsed(format(JSONFormatter{}, entry("text", fields, std::source_location::current())));
  EXPECT_EQ(withCaller["msg"], "text");
  EXPECT_EQ(withCaller["level"], "info");
  EXPECT_EQ(withCaller["time"], "2024-05-01T12:34:56Z");
  // This check has to come before a lookup with [], which would insert a missing key as null. The
  // field moves aside although the formatter writes no logging_error of its own here.
  EXPECT_FALSE(withCaller.contains("logging_error"));
  EXPECT_THAT(json::value_to<std::string>(withCaller["file"]), StartsWith("json_formatter_test.cpp:"));
  EXPECT_NE(withCaller["func"], "f");
  for (auto key : {"msg", "time", "level", "logging_error", "func", "file"}) {
    EXPECT_EQ(withCaller[std::string("fields.") + key], fields.at(key)) << key;
  }

  // Without a caller the formatter writes no func and file, so those fields stay put.
  auto withoutCaller = parsed(format(JSONFormatter{}, entry("text", fields)));
  EXPECT_EQ(withoutCaller["func"], "f");
  EXPECT_EQ(withoutCaller["file"], "g");
  EXPECT_FALSE(withoutCaller.contains("fields.func"));
  EXPECT_EQ(withoutCaller["fields.msg"], "m");
}

// Clashes are judged by the renamed keys: the field message collides with the key that msg became
// and gets the prefix, while the field msg is now free and keeps its name.
TEST_F(JsonFormatterTest, FieldMapRenamesKeysAndTheirClashes) {
  const JSONFormatter formatter{.DisableTimestamp = true, .FieldMap = {{"msg", "message"}, {"level", "severity"}}};
  EXPECT_EQ(format(formatter, entry("text", {{"message", 1}, {"msg", 2}})),
            R"({"fields.message":1,"message":"text","msg":2,"severity":"info"})"
            "\n");
}

// Nested fields share no level with the formatter's own keys, so msg inside data needs no prefix.
TEST_F(JsonFormatterTest, DataKeyNestsTheFields) {
  const JSONFormatter formatter{.DisableTimestamp = true, .DataKey = "data"};
  EXPECT_EQ(format(formatter, entry("text", {{"name", "agent"}, {"msg", 1}})),
            R"({"data":{"msg":1,"name":"agent"},"level":"info","msg":"text"})"
            "\n");
}

// Both forms parse to the same values, so the raw text has to be compared to see the difference.
TEST_F(JsonFormatterTest, HtmlEscapingFollowsTheOption) {
  const Entry e = entry("<b>&amp;", {{"url", "a?b=1&c=<2>"}});
  EXPECT_EQ(format(JSONFormatter{.DisableTimestamp = true}, e),
            R"({"level":"info","msg":"\u003cb\u003e\u0026amp;","url":"a?b=1\u0026c=\u003c2\u003e"})"
            "\n");
  EXPECT_EQ(format(JSONFormatter{.DisableTimestamp = true, .DisableHTMLEscape = true}, e),
            R"({"level":"info","msg":"<b>&amp;","url":"a?b=1&c=<2>"})"
            "\n");
}

TEST_F(JsonFormatterTest, PrettyPrintIndentsByTwoSpaces) {
  EXPECT_EQ(format(JSONFormatter{.DisableTimestamp = true, .PrettyPrint = true}, entry(R"({"a":[1]})")),
            "{\n  \"level\": \"info\",\n  \"msg\": {\n    \"a\": [\n      1\n    ]\n  }\n}\n");
}

TEST_F(JsonFormatterTest, MultiLineMessageStillGivesOneLine) {
  const std::string line = format(JSONFormatter{}, entry("first\nsecond\r\n"));
  // The first newline found is also the last character, so the breaks inside the message must have
  // been escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(parsed(line)["msg"], "first\nsecond\r\n");
}

// POSIX zone strings count hours west of Greenwich as positive: EST5 is UTC-5, turning 12:34 into
// 07:34, and IST-5:30 is UTC+5:30, giving 18:04.
TEST_F(JsonFormatterTest, TimeIsLocalWholeSecondsOrTheGivenLayout) {
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "2024-05-01T12:34:56Z"},
      {"EST5", "2024-05-01T07:34:56-05:00"},
      {"IST-5:30", "2024-05-01T18:04:56+05:30"},
  };
  for (auto [zone, expected] : zones) {
    // This replaces the fixture's zone for one round; the checks after the loop expect UTC again,
    // so they rely on its destructor putting the earlier zone back.
    ScopedTimeZone tz(zone);
    EXPECT_EQ(parsed(format(JSONFormatter{}, entry("x")))["time"], expected) << zone;
  }
  EXPECT_EQ(parsed(format(JSONFormatter{.TimestampFormat = "%d.%m.%Y %H:%M:%S"}, entry("x")))["time"],
            "01.05.2024 12:34:56");
  EXPECT_FALSE(parsed(format(JSONFormatter{.DisableTimestamp = true}, entry("x"))).contains("time"));
}

TEST_F(JsonFormatterTest, CallerPrettyfierReplacesFuncAndFile) {
  const JSONFormatter formatter{
      .DisableTimestamp = true,
      .CallerPrettyfier =
          [](const std::source_location& where) {
            // The empty first text makes the formatter leave out func altogether instead of
            // writing an empty string.
            return CallerText{"", "at line " + std::to_string(where.line())};
          },
  };
  const auto where = std::source_location::current();
  EXPECT_EQ(format(formatter, entry("x", {}, where)), R"({"file":"at line )" + std::to_string(where.line()) +
                                                          R"(","level":"info","msg":"x"})"
                                                          "\n");
}

// A value outside the enumeration, such as 42, still has to give a line, with the level word
// unknown.
TEST_F(JsonFormatterTest, LevelWords) {
  const std::pair<Level, const char*> cases[] = {
      {Level::panic, "panic"}, {Level::fatal, "fatal"}, {Level::error, "error"}, {Level::warning, "warning"},
      {Level::info, "info"},   {Level::debug, "debug"}, {Level::trace, "trace"}, {static_cast<Level>(42), "unknown"},
  };
  for (auto [level, word] : cases) {
    Entry e = entry("x");
    e.level = level;
    EXPECT_EQ(parsed(format(JSONFormatter{}, e))["level"], word);
  }
}

TEST_F(JsonFormatterTest, FieldThatCannotBeEncodedIsAnError) {
  // JSON has no notation for NaN. Format is called directly because the helper's value() has no
  // use for a failed result.
  const auto line = JSONFormatter{}.Format(entry("x", {{"ratio", std::nan("")}}));
  // Has to stop the test on failure, as the next line reads the error that a successful result
  // does not hold.
  ASSERT_TRUE(line.has_error());
  EXPECT_THAT(line.error().Message(), StartsWith("failed to marshal fields to JSON, "));
}

}  // namespace
}  // namespace dravik::logging

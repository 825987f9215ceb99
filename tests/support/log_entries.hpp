// What the logger wrote, read back by the tests: one JSON object a line.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace dravik::testing {

// One logged line as the tests look at it.
struct LogEntry {
  std::string level;
  // A message logged as a JSON object comes here serialised.
  std::string msg;
  // The whole line.
  boost::json::object fields = {};

  // "level: msg"
  std::string Text() const { return level + ": " + msg; }
  // Equal when level and message are: what a test expects to have been logged.
  friend bool operator==(const LogEntry& a, const LogEntry& b) { return a.level == b.level && a.msg == b.msg; }
  friend std::ostream& operator<<(std::ostream& out, const LogEntry& e) { return out << e.Text(); }
};

// Every line of `text` as the JSON object it must be; a line that is not one
// fails the test and is left out.
inline std::vector<boost::json::object> JsonLines(std::string_view text) {
  std::vector<boost::json::object> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) {
      ADD_FAILURE() << "not a JSON object line: " << line.substr(0, 200);
      continue;
    }
    lines.push_back(std::move(value.as_object()));
  }
  return lines;
}

// The log file's text; empty when there is no file.
inline std::string ReadLogText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The entries of the logger `name` in the log file `file`, in order (of every
// logger when `name` is empty). No file reads as no entries.
inline std::vector<LogEntry> ReadLog(const std::filesystem::path& file, std::string_view name = {}) {
  std::vector<LogEntry> entries;
  for (auto& line : JsonLines(ReadLogText(file))) {
    const auto* logger = line.if_contains("name");
    if (!name.empty() && !(logger && logger->is_string() && logger->get_string() == name)) continue;
    const auto* level = line.if_contains("level");
    const auto* msg = line.if_contains("msg");
    LogEntry entry;
    if (level && level->is_string()) entry.level = level->get_string();
    if (msg) entry.msg = msg->is_string() ? std::string(msg->get_string()) : boost::json::serialize(*msg);
    entry.fields = std::move(line);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Whether `entries` hold `level` with `msg`.
inline bool Logged(const std::vector<LogEntry>& entries, std::string_view level, std::string_view msg) {
  for (const auto& entry : entries)
    if (entry.level == level && entry.msg == msg) return true;
  return false;
}

}  // namespace dravik::testing

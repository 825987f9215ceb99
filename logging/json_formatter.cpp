/*
 * Builds one JSON object per log entry and serialises it with sorted keys. Format copies the
 * entry's fields, nests them if asked, moves clashing names aside, and only then writes its own
 * keys over the result. Every key it writes passes through resolve, so clash handling and output
 * agree on renamed keys.
 */
#include "logging/json_formatter.hpp"

#include <cstdlib>
#include <ctime>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "common/json_text.hpp"
#include "logging/caller.hpp"

namespace dravik::logging {
namespace json = boost::json;
namespace {

std::tm localTime(std::chrono::system_clock::time_point time) {
  // Floor rounds towards the past also before 1970: half a second before the epoch becomes -1,
  // where truncation would give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  const auto since1970 = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&since1970, &local);
  return local;
}

std::string rfc3339(const std::tm& t) {
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                 t.tm_hour, t.tm_min, t.tm_sec);
  if (t.tm_gmtoff == 0) return text + "Z";
  // Taking the absolute value first keeps the sign out of both divisions: -12600 seconds gives 210
  // minutes, hence "-03:30".
  const long minutes = std::labs(t.tm_gmtoff) / 60;
  return text + fmt::format("{}{:02d}:{:02d}", t.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string withLayout(const std::tm& t, const std::string& layout) {
  std::string text;
  // strftime cannot tell a short buffer from an empty result: grow a few times.
  for (std::size_t size = layout.size() * 4 + 64; size <= 64 * 1024; size *= 8) {
    text.resize(size);
    // A return of 0 means too small or truly empty. An 8-character layout tries 96, 768, 6144 and
    // 49152 bytes, then gives up with an empty text.
    const std::size_t n = std::strftime(text.data(), text.size(), layout.c_str(), &t);
    if (n > 0) {
      text.resize(n);
      return text;
    }
  }
  return {};
}

// A message that is a JSON object is nested as that object, so structured
// payloads stay searchable; anything else is kept as text.
json::value messageValue(const std::string& message) {
  const auto first = message.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && message[first] == '{') {
    boost::system::error_code ec;
    json::value parsed = json::parse(message, ec);
    // Text that merely starts with a brace, like "{oops", fails to parse and is kept as a string.
    if (!ec && parsed.is_object()) return parsed;
  }
  return json::value(json::string_view(message));
}

}  // namespace

// The result views either the argument or a string inside FieldMap, so it must not outlive them or
// a change to the map.
std::string_view JSONFormatter::resolve(std::string_view key) const {
  const auto renamed = FieldMap.find(key);
  return renamed == FieldMap.end() ? key : std::string_view(renamed->second);
}

// Keeps a caller's field that has the name of a key the formatter writes by
// moving it to "fields.<key>".
void JSONFormatter::prefixFieldClashes(json::object& data, bool hasCaller) const {
  // Clashes are tested on the renamed key: with "time" renamed to "ts", a field "ts" moves to
  // "fields.ts" while a field "time" stays.
  for (const auto key : {kFieldKeyTime, kFieldKeyMsg, kFieldKeyLevel, kFieldKeyLoggingError}) {
    const auto resolved = resolve(key);
    if (auto* clash = data.if_contains(resolved)) {
      // The value is taken out first because erasing invalidates the pointer.
      json::value value = std::move(*clash);
      data.erase(resolved);
      data[fmt::format("fields.{}", resolved)] = std::move(value);
    }
  }
  if (!hasCaller) return;
  // These stay: the caller's values overwrite them.
  for (const auto key : {kFieldKeyFunc, kFieldKeyFile}) {
    const auto resolved = resolve(key);
    if (const auto* clash = data.if_contains(resolved)) {
      // Copied before the insertion, which may reallocate the object and leave the pointer
      // dangling.
      json::value value = *clash;
      data[fmt::format("fields.{}", resolved)] = std::move(value);
    }
  }
}

Expected<std::string> JSONFormatter::Format(const Entry& entry) const {
  json::object data(entry.data.size() + 4);
  for (const auto& field : entry.data) data[field.key()] = field.value();
  // Once nested, the fields cannot clash; only DataKey itself is at the top level to be tested.
  if (!DataKey.empty()) {
    json::object nested(4);
    nested[DataKey] = std::move(data);
    data = std::move(nested);
  }
  // Must run before the writes below, or the formatter's own values would be moved aside.
  prefixFieldClashes(data, entry.caller.has_value());

  if (!DisableTimestamp) {
    const std::tm local = localTime(entry.time);
    data[resolve(kFieldKeyTime)] = TimestampFormat.empty() ? rfc3339(local) : withLayout(local, TimestampFormat);
  }
  data[resolve(kFieldKeyMsg)] = messageValue(entry.message);
  data[resolve(kFieldKeyLevel)] = LevelWord(entry.level);
  if (entry.caller) {
    const CallerText caller =
        CallerPrettyfier ? CallerPrettyfier(*entry.caller)
                         : CallerText{callerFunction(entry.caller->function_name()), callerFile(*entry.caller)};
    if (!caller.function.empty()) data[resolve(kFieldKeyFunc)] = caller.function;
    if (!caller.file.empty()) data[resolve(kFieldKeyFile)] = caller.file;
  }

  std::string line;
  const JsonTextOptions options{.sortKeys = true, .escapeHTML = !DisableHTMLEscape, .indent = PrettyPrint};
  // On failure the partly built line is dropped and only the error is returned.
  if (auto encoded = AppendJson(line, data, options); !encoded) {
    return Errorf("failed to marshal fields to JSON, {}", encoded.error());
  }
  line += '\n';
  return line;
}

}  // namespace dravik::logging

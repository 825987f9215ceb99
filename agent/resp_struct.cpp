/*
 * Translates management messages between JSON text and respStruct. Decoding goes over the text
 * twice: a real parse validates it and fills the typed members, then a scan by byte offsets cuts
 * out "data" and "stats" untouched, so numbers and spacing in them survive as received. Encoding
 * appends members straight to a string, leaves out empty ones, and checks the raw members before
 * pasting them in. The offset scan has no bounds checks of its own for broken input and depends on
 * the parse having succeeded first.
 */
#include "agent/resp_struct.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "common/json_check.hpp"
#include "common/json_text.hpp"

namespace dravik::agent {
namespace json = boost::json;
namespace {

// Room in an encoded message for all but its raw members: the names and the
// small members; longer texts only cost one more growth of the text.
constexpr std::size_t kEnvelopeRoom = 512;

// The server nests RPC bodies and bulk requests inside "data"; their depth is
// theirs to choose, so only absurd nesting is refused.
constexpr unsigned kMaxDepth = 10000;

// Shared by decoding and by the check in appendRaw, so a raw member that was accepted on arrival
// is not refused for its depth or its UTF-8 when sent on.
json::parse_options serverParseOptions() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

Expected<void> parseWhole(std::string_view text, json::value& into, json::monotonic_resource& memory) {
  json::error_code ec;
  into = json::parse(text, ec, &memory, serverParseOptions());
  if (ec) return Error(ec.message());
  return {};
}

// Byte offsets in a text already known to be valid JSON.
std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// `i` is at an opening quote; returns the offset after the closing one.
std::size_t skipString(std::string_view text, std::size_t i) {
  // A backslash also skips the character after it, so an escaped quote does not end the string.
  // The loop needs no length test because valid JSON closes every string.
  for (++i; text[i] != '"'; ++i)
    if (text[i] == '\\') ++i;
  return i + 1;
}

std::size_t skipValue(std::string_view text, std::size_t i) {
  if (text[i] == '"') return skipString(text, i);
  if (text[i] != '{' && text[i] != '[') {
    // Numbers, true, false and null have no closing mark; they run up to a delimiter, white space
    // or the end of the text.
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' && text[i] != '\t' &&
           text[i] != '\n' && text[i] != '\r')
      ++i;
    return i;
  }
  // One counter serves both bracket kinds, since valid JSON pairs them correctly. Strings are
  // skipped whole so that brackets inside them do not count: in [{"a":"]"}] the depth goes 1, 2,
  // 1, 0 and the result is 11. Counting instead of recursing keeps deep nesting off the call
  // stack.
  std::size_t depth = 0;
  for (;;) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
}

std::string memberName(std::string_view quoted, json::monotonic_resource& memory) {
  // Without a backslash the name is simply the text between the quotes. An escaped name goes
  // through the parser, so that it matches "data" or "stats" whenever its decoded form does.
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  json::value name;
  (void)parseWhole(quoted, name, memory);
  return std::string(name.get_string());
}

// The text of the raw members "data" and "stats" exactly as received; of a
// repeated member the last one counts, as for every other member.
struct rawMembers {
  std::optional<std::string_view> data;
  std::optional<std::string_view> stats;
};

// Needs text that is valid JSON with an object at the top. The views returned point into that text
// and last only as long as it does. For {"data":{"a":1}} the name ends at offset 7, the value runs
// from 8 to 15, and data becomes {"a":1}.
rawMembers findRawMembers(std::string_view object, json::monotonic_resource& memory) {
  rawMembers found;
  std::size_t i = skipSpace(object, 0) + 1;
  for (;;) {
    i = skipSpace(object, i);
    if (object[i] == '}') return found;
    const std::size_t nameEnd = skipString(object, i);
    const std::string name = memberName(object.substr(i, nameEnd - i), memory);
    // The inner skip stops at the colon, + 1 steps over it, and the outer skip passes any space
    // before the value.
    const std::size_t valueStart = skipSpace(object, skipSpace(object, nameEnd) + 1);
    const std::size_t valueEnd = skipValue(object, valueStart);
    const auto value = object.substr(valueStart, valueEnd - valueStart);
    if (name == "data") found.data = value;
    if (name == "stats") found.stats = value;
    i = skipSpace(object, valueEnd);
    if (object[i] == ',') ++i;
  }
}

Error typeError(std::string_view member, std::string_view expected) {
  return Errorf("cannot decode message member \"{}\": expected {}", member, expected);
}

// Members holding null keep their zero value.
template <class Int>
Expected<void> readInteger(const json::value& value, std::string_view member, Int& field) {
  if (value.is_null()) return {};
  // The parser stores an integer as signed 64-bit when it fits and as unsigned only above that,
  // hence the two tests. A value outside the field's range is refused, not wrapped: for a 16-bit
  // field 70000 would otherwise turn into 4464. Numbers with a fraction or exponent match neither
  // test and are refused too.
  if (const auto* i = value.if_int64(); i && std::in_range<Int>(*i)) {
    field = static_cast<Int>(*i);
    return {};
  }
  if (const auto* u = value.if_uint64(); u && std::in_range<Int>(*u)) {
    field = static_cast<Int>(*u);
    return {};
  }
  return typeError(member, fmt::format("an integer from {} to {}", std::numeric_limits<Int>::min(),
                                       std::numeric_limits<Int>::max()));
}

Expected<void> readString(const json::value& value, std::string_view member, std::string& field) {
  if (value.is_null()) return {};
  const auto* s = value.if_string();
  if (!s) return typeError(member, "a string");
  field = std::string(*s);
  return {};
}

Expected<void> readStrings(const json::value& value, std::string_view member, std::vector<std::string>& field) {
  if (value.is_null()) return {};
  const auto* list = value.if_array();
  if (!list) return typeError(member, "a list of strings");
  field.clear();
  for (const auto& item : *list) {
    // The entry is added before it is read, so a null in the list stays as an empty string and
    // keeps its position.
    auto& text = field.emplace_back();
    if (auto read = readString(item, member, text); !read) return read;
  }
  return {};
}

Expected<void> readDevice(const json::value& value, std::optional<respDeviceStruct>& field) {
  if (value.is_null()) return {};
  const auto* object = value.if_object();
  if (!object) return typeError("device", "an object");
  // Filled aside and stored only once every member has been read, so a bad member leaves the field
  // as it was. An empty object still yields a device, while null yields none.
  respDeviceStruct device;
  for (const auto& [key, member] : *object) {
    Expected<void> read;
    if (key == "deviceName") read = readString(member, "device.deviceName", device.deviceName);
    if (key == "mac") read = readString(member, "device.mac", device.mac);
    if (!read) return read;
  }
  field = std::move(device);
  return {};
}

Expected<void> readMember(std::string_view key, const json::value& value, respStruct& message) {
  if (key == "msgType") return readInteger(value, key, message.MsgType);
  if (key == "accountId") return readString(value, key, message.AccountID);
  if (key == "qzsTime") return readInteger(value, key, message.QzsTime);
  if (key == "macs") return readStrings(value, key, message.MACs);
  if (key == "interval") return readInteger(value, key, message.Interval);
  if (key == "eTime") return readInteger(value, key, message.ETime);
  if (key == "filename") return readString(value, key, message.FileName);
  if (key == "contentType") return readString(value, key, message.ContentType);
  if (key == "url") return readString(value, key, message.URL);
  if (key == "ts") return readInteger(value, key, message.TimeStamp);
  if (key == "message") return readString(value, key, message.Message);
  if (key == "code") return readString(value, key, message.ErrCode);
  if (key == "device") return readDevice(value, message.Device);
  // Unknown members are accepted and ignored. "data" and "stats" also end up here, because
  // DecodeRespStruct takes them from the text itself.
  return {};
}

// Starts with a comma, so something must already precede it in the object. The name is not escaped
// and has to be plain text.
void appendName(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

Expected<void> appendRaw(std::string& out, std::string_view name, const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return {};
  // The text is pasted in without escaping, so anything but one valid JSON value would break the
  // whole message; the error makes EncodeRespStruct fail.
  if (auto valid = CheckJSON(*raw, serverParseOptions()); !valid)
    return Errorf("cannot encode message member \"{}\": {}", name, valid.error());
  appendName(out, name);
  out += *raw;
  return {};
}

void appendString(std::string& out, std::string_view name, const std::string& text) {
  if (text.empty()) return;
  appendName(out, name);
  AppendJsonString(out, text);
}

// Zero is left out, in line with decoding, where a member that is null keeps its zero value.
template <class Int>
void appendInteger(std::string& out, std::string_view name, Int number) {
  if (number == 0) return;
  appendName(out, name);
  out += std::to_string(number);
}

}  // namespace

// The first member of a wrong type fails the whole message; no partly filled one is returned.
Expected<respStruct> DecodeRespStruct(std::string_view text) {
  json::monotonic_resource memory;
  json::value doc;
  if (auto parsed = parseWhole(text, doc, memory); !parsed) return parsed.error();
  const auto* object = doc.if_object();
  if (!object) return Error("cannot decode message: expected an object");

  respStruct message;
  for (const auto& [key, value] : *object) {
    if (auto read = readMember(key, value, message); !read) return read.error();
  }
  // Must follow the parse and the object test above, which establish what the offset scan relies
  // on.
  const rawMembers raw = findRawMembers(text, memory);
  // This is JSON text, not a decoded value: a string keeps its quotes, and a null arrives as the
  // four letters null instead of as an absent member.
  if (raw.data) message.Msg = std::string(*raw.data);
  if (raw.stats) message.Stats = std::string(*raw.stats);
  return message;
}

Expected<std::string> EncodeRespStruct(const respStruct& message) {
  // A raw member can be most of a message (a stats reply carries every
  // record): room for it up front spares copying it again as the text grows.
  std::string out;
  out.reserve(kEnvelopeRoom + (message.Msg ? message.Msg->size() : 0) + (message.Stats ? message.Stats->size() : 0));
  // Written first and even when zero: every later member brings its own leading comma, and
  // mayBeBulkRequest in the dispatcher looks for exactly this opening.
  out += "{\"msgType\":";
  out += std::to_string(message.MsgType);
  if (auto data = appendRaw(out, "data", message.Msg); !data) return data.error();
  if (auto stats = appendRaw(out, "stats", message.Stats); !stats) return stats.error();
  appendString(out, "accountId", message.AccountID);
  appendInteger(out, "qzsTime", message.QzsTime);
  if (!message.MACs.empty()) {
    appendName(out, "macs");
    out += '[';
    for (std::size_t i = 0; i < message.MACs.size(); ++i) {
      if (i > 0) out += ',';
      AppendJsonString(out, message.MACs[i]);
    }
    out += ']';
  }
  appendInteger(out, "interval", message.Interval);
  appendInteger(out, "eTime", message.ETime);
  appendString(out, "filename", message.FileName);
  appendString(out, "contentType", message.ContentType);
  appendString(out, "url", message.URL);
  appendInteger(out, "ts", message.TimeStamp);
  appendString(out, "message", message.Message);
  appendString(out, "code", message.ErrCode);
  if (message.Device) {
    appendName(out, "device");
    std::string device;
    appendString(device, "deviceName", message.Device->deviceName);
    appendString(device, "mac", message.Device->mac);
    // appendString writes a separator before each member; the first one goes.
    out += '{';
    // Copies from position 1 on, turning ,"mac":"x" into "mac":"x". The test is needed because
    // append throws when the position lies beyond the end, as 1 does for an empty text; such a
    // device is written as {}.
    if (!device.empty()) out.append(device, 1);
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace dravik::agent

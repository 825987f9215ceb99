/*
 * Reads typed members out of a parsed JSON object. The ReadMember overloads share one rule: an
 * absent or null member succeeds and leaves `out` as it was, so the caller's initial value acts as
 * the default, while a value of the wrong type is an error and also leaves `out` untouched. They
 * rely on present() for the first part and on asInt64() for the integers.
 */
#include "e2e/controller_json.hpp"

#include <limits>

namespace dravik::e2e {
namespace json = boost::json;
namespace {

Error wrongType(std::string_view key, std::string_view expected) {
  return Errorf("member \"{}\" is not {}", key, expected);
}

// The member's value, or nothing when it is absent or null.
const json::value* present(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (!value || value->is_null()) return nullptr;
  return value;
}

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tried.
// 9223372036854775808 is one too large and gives nothing, as does 1.0, which is held as a double.
std::optional<std::int64_t> asInt64(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.get_uint64());
  return std::nullopt;
}

}  // namespace

Expected<void> ReadMember(const json::object& object, std::string_view key, std::string& out) {
  const json::value* value = present(object, key);
  if (!value) return {};
  if (!value->is_string()) return wrongType(key, "a text");
  out = value->get_string();
  return {};
}

Expected<void> ReadMember(const json::object& object, std::string_view key, std::optional<std::string>& out) {
  const json::value* value = present(object, key);
  if (!value) return {};
  if (!value->is_string()) return wrongType(key, "a text");
  out = std::string(value->get_string());
  return {};
}

Expected<void> ReadMember(const json::object& object, std::string_view key, std::optional<bool>& out) {
  const json::value* value = present(object, key);
  if (!value) return {};
  if (!value->is_bool()) return wrongType(key, "a boolean");
  out = value->get_bool();
  return {};
}

Expected<void> ReadMember(const json::object& object, std::string_view key, std::int64_t& out) {
  const json::value* value = present(object, key);
  if (!value) return {};
  const auto number = asInt64(*value);
  if (!number) return wrongType(key, "a 64-bit integer");
  out = *number;
  return {};
}

Expected<void> ReadMember(const json::object& object, std::string_view key, std::optional<std::int64_t>& out) {
  std::int64_t number = 0;
  // Presence is tested first because the plain integer overload also succeeds for an absent
  // member, and `out` would then be set to 0 instead of staying unset.
  if (!present(object, key)) return {};
  if (auto read = ReadMember(object, key, number); !read) return read;
  out = number;
  return {};
}

Expected<void> ReadMember(const json::object& object, std::string_view key, std::uint8_t& out) {
  const json::value* value = present(object, key);
  if (!value) return {};
  const auto number = asInt64(*value);
  // The range is tested before the cast, which would otherwise turn 256 into 0.
  if (!number || *number < 0 || *number > 255) return wrongType(key, "an integer from 0 to 255");
  out = static_cast<std::uint8_t>(*number);
  return {};
}

Expected<void> ReadMember(const json::object& object, std::string_view key,
                          std::optional<std::map<std::string, std::string>>& out) {
  const json::value* value = present(object, key);
  if (!value) return {};
  if (!value->is_object()) return wrongType(key, "an object of texts");
  // Filled aside and moved at the end, so a bad item halfway through leaves `out` unchanged. An
  // empty object gives an empty map, which differs from unset.
  std::map<std::string, std::string> texts;
  for (const auto& member : value->get_object()) {
    if (member.value().is_null()) {
      // The index alone creates the entry with an empty text: {"a": null} reads as "a" with "".
      texts[member.key()];
      continue;
    }
    if (!member.value().is_string()) return wrongType(key, "an object of texts");
    texts[member.key()] = member.value().get_string();
  }
  out = std::move(texts);
  return {};
}

// Absent or null gives a null pointer without an error, so callers must test both the result and
// the pointer. The pointer refers into `object` and is valid only as long as that document lives
// unchanged.
Expected<const json::object*> ObjectMember(const json::object& object, std::string_view key) {
  const json::value* value = present(object, key);
  if (!value) return nullptr;
  if (!value->is_object()) return wrongType(key, "an object");
  return &value->get_object();
}

}  // namespace dravik::e2e

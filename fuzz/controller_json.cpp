// A controller answer read member by member, as every answer reader does:
// each reader either takes the member's value as it is, or leaves its field as
// it was (absent or null members) and names the member when the value has
// another type.
#include "e2e/controller_json.hpp"
#include "fuzz/check.hpp"

namespace {

namespace json = boost::json;
using dravik::fuzz::Require;

std::optional<std::int64_t> asInt64(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value.get_uint64());
  return std::nullopt;
}

// `read` must succeed exactly when `accepted` holds, leave `field` alone when
// the member is absent, null or refused, and otherwise set it to `expected`.
template <class T>
void checkReader(const json::object& object, std::string_view key, bool accepted, const T& expected,
                 const T& untouched) {
  T field = untouched;
  const auto read = dravik::e2e::ReadMember(object, key, field);
  const json::value* value = object.if_contains(key);
  const bool present = value && !value->is_null();
  Require(read.has_value() == (!present || accepted), "a member is refused exactly when it has another type");
  if (!read) Require(read.error().Message().find(key) != std::string::npos, "a refusal names the member");
  Require(field == (present && accepted ? expected : untouched), "a reader takes exactly the member's value");
}

void checkMember(const json::object& object, std::string_view key) {
  const json::value& value = object.at(key);
  const bool isText = value.is_string();
  const std::string text = isText ? std::string(value.get_string()) : std::string();
  checkReader<std::string>(object, key, isText, text, "untouched");
  checkReader<std::optional<std::string>>(object, key, isText, text, std::nullopt);
  checkReader<std::optional<bool>>(object, key, value.is_bool(),
                                   value.is_bool() ? std::optional(value.get_bool()) : std::nullopt, std::nullopt);
  const auto number = asInt64(value);
  checkReader<std::int64_t>(object, key, number.has_value(), number.value_or(0), -7);
  checkReader<std::optional<std::int64_t>>(object, key, number.has_value(), number, std::nullopt);
  const bool isOctet = number && *number >= 0 && *number <= 255;
  checkReader<std::uint8_t>(object, key, isOctet, static_cast<std::uint8_t>(isOctet ? *number : 0), 7);

  std::optional<std::map<std::string, std::string>> texts;
  const auto readTexts = dravik::e2e::ReadMember(object, key, texts);
  if (readTexts && texts && !value.is_null()) {
    Require(texts->size() <= value.get_object().size(), "a map of texts holds only the member's entries");
    for (const auto& [name, entry] : *texts) {
      const json::value& original = value.get_object().at(name);
      Require(original.is_null() ? entry.empty() : entry == original.get_string(),
              "a map of texts holds the member's texts");
    }
  }
  const auto inner = dravik::e2e::ObjectMember(object, key);
  Require(inner.has_value() == (value.is_null() || value.is_object()), "only an object member reads as object");
  if (inner && *inner) Require(*inner == &value.get_object(), "an object member is the member itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = dravik::e2e::ParseControllerJSON(dravik::fuzz::AsText(data, size));
  if (!answer || !answer->is_object()) return 0;
  const auto& object = answer->get_object();
  for (const auto& member : object) checkMember(object, member.key());
  if (!object.contains("absent member")) checkReader<std::string>(object, "absent member", true, "", "untouched");
  return 0;
}

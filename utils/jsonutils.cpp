#include "utils/jsonutils.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "common/json_parse.hpp"

namespace dravik::utils {
namespace json = boost::json;
namespace {

using Result = std::optional<json::value>;

constexpr std::string_view kEveryMember = "*";

// One walk serves both overloads: with Move the data is taken apart, without
// it the selected parts are copied.
template <bool Move>
using Data = std::conditional_t<Move, json::value, const json::value>;

// Everything the walk builds comes from one memory resource, so moving a
// value into a result never turns into a copy.
struct Walk {
  bool decodeText;
  const json::storage_ptr& storage;
};

template <bool Move>
json::value take(Data<Move>& data, const Walk& walk) {
  if constexpr (Move) {
    return json::value(std::move(data), walk.storage);
  } else {
    return json::value(data, walk.storage);
  }
}

template <bool Move>
Result filter(const json::value& tmpl, Data<Move>& data, const Walk& walk);

// A member named by the template keeps its value whole when the template says
// so with a number, even a null value; "*" and list items do not keep nulls.
template <bool Move>
Result selectNamed(const json::value& tmpl, Data<Move>& data, const Walk& walk) {
  if (tmpl.is_number()) return take<Move>(data, walk);
  return filter<Move>(tmpl, data, walk);
}

template <bool Move>
Result objectRule(const json::object& tmpl, Data<Move>& dataValue, const Walk& walk) {
  auto& data = dataValue.get_object();
  json::object result(walk.storage);
  const json::value* every = tmpl.if_contains(kEveryMember);
  if (every) {
    result.reserve(data.size());
    for (auto& member : data) {
      // A named member is tried first so that its selection wins. A selection
      // that yields nothing has moved nothing, so "*" still sees the value whole.
      const json::value* named = tmpl.if_contains(member.key());
      Result selected = named ? selectNamed<Move>(*named, member.value(), walk) : Result();
      if (!selected && named != every) selected = filter<Move>(*every, member.value(), walk);
      if (selected) result.emplace(member.key(), std::move(*selected));
    }
  } else {
    result.reserve(tmpl.size());
    for (const auto& member : tmpl) {
      auto* value = data.if_contains(member.key());
      if (!value) continue;
      if (Result selected = selectNamed<Move>(member.value(), *value, walk))
        result.emplace(member.key(), std::move(*selected));
    }
  }
  if (result.empty()) return std::nullopt;
  return json::value(std::move(result));
}

template <bool Move>
Result arrayRule(const json::array& tmpl, Data<Move>& dataValue, const Walk& walk) {
  if (tmpl.size() > 1) return std::nullopt;
  if (tmpl.empty()) return take<Move>(dataValue, walk);
  auto& data = dataValue.get_array();
  json::array result(walk.storage);
  result.reserve(data.size());
  for (auto& item : data) {
    if (Result selected = filter<Move>(tmpl.front(), item, walk)) result.push_back(std::move(*selected));
  }
  if (result.empty()) return std::nullopt;
  return json::value(std::move(result));
}

// The controller nests JSON documents as texts in some answers. The decoded
// value belongs to this walk, so its parts are always moved.
Result decodedText(const json::value& tmpl, const json::value& data, const Walk& walk) {
  const json::string* text = data.if_string();
  if (!walk.decodeText || !text) return std::nullopt;
  auto parsed = ParseJSON(*text, walk.storage);
  if (!parsed) return std::nullopt;
  json::value& decoded = *parsed;
  if (tmpl.is_object() && decoded.is_object()) return objectRule<true>(tmpl.get_object(), decoded, walk);
  if (tmpl.is_array() && decoded.is_array()) return arrayRule<true>(tmpl.get_array(), decoded, walk);
  return std::nullopt;
}

template <bool Move>
Result filter(const json::value& tmpl, Data<Move>& data, const Walk& walk) {
  if (tmpl.is_number()) {
    if (data.is_null()) return std::nullopt;
    return take<Move>(data, walk);
  }
  if (const json::object* object = tmpl.if_object()) {
    if (data.is_object()) return objectRule<Move>(*object, data, walk);
    return decodedText(tmpl, data, walk);
  }
  if (const json::array* array = tmpl.if_array()) {
    // Decoding a text is wasted on a template that selects nothing anyway.
    if (array->size() > 1) return std::nullopt;
    if (data.is_array()) return arrayRule<Move>(*array, data, walk);
    return decodedText(tmpl, data, walk);
  }
  return std::nullopt;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<json::value> FilterJSON(const json::value& tmpl, const json::value& data, bool decodeText) {
  const json::storage_ptr storage;
  return filter<false>(tmpl, data, Walk{decodeText, storage});
}

std::optional<json::value> FilterJSON(const json::value& tmpl, json::value&& data, bool decodeText) {
  const json::storage_ptr storage = data.storage();
  return filter<true>(tmpl, data, Walk{decodeText, storage});
}

bool StringArrayContains(std::span<const std::string> list, std::string_view text, bool caseSensitive) {
  if (caseSensitive) return std::find(list.begin(), list.end(), text) != list.end();
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return equalIgnoringCase(entry, text); });
}

}  // namespace dravik::utils

/*
 * Converts between JSON text and the configuration document. For reading, the text is parsed into
 * a Boost.JSON tree, and FieldReader walks it through jsonTree, which checks each value's type and
 * range. For writing, ListFields drives jsonWriter, which fills an object that is then turned into
 * text. Null stands for an empty value in both directions: the reader empties the field, and the
 * writer uses it for an absent flag.
 */
#include "config/json_codec.hpp"

#include <concepts>
#include <limits>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json_text.hpp"
#include "config/field_reader.hpp"

namespace dravik::config {
namespace {

namespace json = boost::json;

Error errorAt(std::string_view path, std::string_view problem) {
  return Errorf("json: {}: {}", path.empty() ? "document" : path, problem);
}

// The parsed file as FieldReader sees it. A key repeated in one object is
// taken with its last value, as JSON readers commonly do (the parser keeps
// only that one).
struct jsonTree {
  using Node = const json::value*;

  // The nodes point into the parsed tree, which has to outlive them; readJson keeps it until the
  // reading is done.
  static Expected<std::vector<std::pair<std::string, Node>>> Members(Node node, std::string_view path) {
    std::vector<std::pair<std::string, Node>> members;
    if (node->is_null()) return members;
    if (!node->is_object()) return errorAt(path, "expected an object");
    for (const auto& entry : node->get_object()) members.emplace_back(entry.key(), &entry.value());
    return members;
  }

  static Expected<void> Read(Node node, std::string_view path, std::string& out) {
    // Null differs from leaving the key out: it clears a value held from an earlier load, while a
    // missing key keeps it.
    if (node->is_null()) {
      out.clear();
      return {};
    }
    if (!node->is_string()) return errorAt(path, "expected a string");
    out = node->get_string();
    return {};
  }

  static Expected<void> Read(Node node, std::string_view path, std::optional<bool>& out) {
    if (node->is_null()) {
      out.reset();
      return {};
    }
    if (!node->is_bool()) return errorAt(path, "expected true or false");
    out = node->get_bool();
    return {};
  }

  // Boost.JSON hands a number written with a fraction or an exponent over as
  // a double, even 60.0: such a number is refused like a negative or too
  // large one.
  template <std::unsigned_integral T>
  static Expected<void> Read(Node node, std::string_view path, T& out) {
    const auto& value = *node;
    if (value.is_null()) {
      out = 0;
      return {};
    }
    constexpr int bits = std::numeric_limits<T>::digits;
    if (!value.is_number()) return errorAt(path, fmt::format("expected an unsigned {}-bit integer", bits));
    if (value.is_double()) {
      return errorAt(path, fmt::format("expected an unsigned {}-bit integer without fraction or exponent", bits));
    }
    constexpr auto max = std::numeric_limits<T>::max();
    // The parser gives integers as int64 and uses uint64 only for those above the int64 maximum,
    // so both are checked. For the 8-bit retryCount, 255 passes, 256 fails the upper bound and -1
    // the lower.
    const bool fits =
        value.is_uint64() ? value.get_uint64() <= max : value.get_int64() >= 0 && value.get_int64() <= max;
    if (!fits) {
      const auto number = value.is_uint64() ? fmt::to_string(value.get_uint64()) : fmt::to_string(value.get_int64());
      return errorAt(path, fmt::format("{} is not an unsigned {}-bit integer", number, bits));
    }
    out = static_cast<T>(value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64()));
    return {};
  }
};

// Builds the document's object member by member, in the order listed.
class jsonWriter {
 public:
  explicit jsonWriter(json::object& object) : object_(object) {}

  void field(std::string_view key, const std::string& text, Omit omit) {
    if (!omitted(omit, text)) object_[key] = text;
  }
  void field(std::string_view key, std::unsigned_integral auto number, Omit omit) {
    if (!omitted(omit, number)) object_[key] = std::uint64_t{number};
  }
  void field(std::string_view key, const std::optional<bool>& flag, Omit omit) {
    // An absent flag written as null reads back as absent, as the comparison in SaveConfig needs.
    if (!omitted(omit, flag)) object_[key] = flag ? json::value(*flag) : json::value(nullptr);
  }
  void field(std::string_view key, const std::map<std::string, std::string>& map, Omit omit) {
    if (omitted(omit, map)) return;
    auto& members = object_[key].emplace_object();
    for (const auto& [name, text] : map) members[name] = text;
  }

  template <class Body>
  void section(std::string_view key, Omit omit, Body body) {
    // The probe runs body once without writing anything. Sections marked whenEmptyInYaml are still
    // written here: an empty document gets a log section holding just an empty level.
    if (Omitted(omit, false) && EmptyProbe::Holds(body)) return;
    // The new writer refers to an object stored inside object_, so body must add through inner
    // only: a member added to object_ meanwhile could move it.
    jsonWriter inner(object_[key].emplace_object());
    body(inner);
  }

 private:
  template <class Value>
  static bool omitted(Omit omit, const Value& value) {
    return Omitted(omit, false) && IsEmpty(value);
  }

  json::object& object_;
};

}  // namespace

Expected<void> readJson(std::string_view text, Document& document) {
  boost::system::error_code ec;
  const json::value root = json::parse(text, ec);
  if (ec) return Errorf("json: {}", ec.message());
  return FieldReader<jsonTree>::Read(&root, document);
}

Expected<std::string> writeJson(const Document& document) {
  json::object root;
  jsonWriter writer(root);
  ListFields(writer, document);
  return ToJson(root);
}

}  // namespace dravik::config

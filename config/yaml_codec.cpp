#include "config/yaml_codec.hpp"

#include <algorithm>
#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/field_reader.hpp"

namespace dravik::config {
namespace {

Error errorAt(const YAML::Node& node, std::string_view path, std::string_view problem) {
  return Errorf("yaml: line {}: {}: {}", node.Mark().line + 1, path.empty() ? "document" : path, problem);
}

// A quoted scalar is a string even when its text reads as a number or a word
// like true; only plain scalars may stand for numbers and booleans.
bool isPlain(const YAML::Node& node) { return node.Tag() != "!"; }

// Bytes of the UTF-8 sequence that `lead` starts; 0 when no valid one starts
// with it (C0 and C1 start only overlong forms, F5 and above only code points
// past U+10FFFF).
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// YAML texts are Unicode, and yaml-cpp writes a byte that is not UTF-8 as
// U+FFFD: a configuration holding one would load, then refuse every save
// because the file would read back changed. Such a text is refused on load,
// as the JSON reader refuses it. Overlong forms and surrogates are not UTF-8.
bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = sequenceLength(lead);
    if (length == 0 || text.size() - i < length) return false;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const char32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// YAML 1.2 integers: decimal (leading zeros stay decimal), 0x hex and 0o octal.
// yaml-cpp's own conversion reads 010 as octal 8, which no one writing a
// timeout in seconds means.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int base = 10;
  if (text.starts_with("0x")) base = 16;
  if (text.starts_with("0o")) base = 8;
  if (base != 10) text.remove_prefix(2);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The parsed file as FieldReader sees it.
struct yamlTree {
  using Node = YAML::Node;

  // yaml-cpp accepts a repeated key silently and its lookups would see only
  // the first value; YAML forbids it: a repeated key is refused.
  static Expected<std::vector<std::pair<std::string, Node>>> Members(const Node& node, std::string_view path) {
    std::vector<std::pair<std::string, Node>> members;
    if (node.IsNull()) return members;
    if (!node.IsMap()) return errorAt(node, path, "expected a mapping");
    std::set<std::string> seen;
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) return errorAt(entry.first, path, "expected a scalar key");
      const std::string& key = entry.first.Scalar();
      if (!isUtf8(key)) return errorAt(entry.first, path, "expected a UTF-8 key");
      if (!seen.insert(key).second) {
        return errorAt(entry.first, path.empty() ? key : fmt::format("{}.{}", path, key), "key appears twice");
      }
      members.emplace_back(key, entry.second);
    }
    return members;
  }

  static Expected<void> Read(const Node& node, std::string_view path, std::string& out) {
    if (node.IsNull()) {
      out.clear();
      return {};
    }
    if (!node.IsScalar()) return errorAt(node, path, "expected a string");
    if (!isUtf8(node.Scalar())) return errorAt(node, path, "expected a UTF-8 string");
    out = node.Scalar();
    return {};
  }

  static Expected<void> Read(const Node& node, std::string_view path, std::optional<bool>& out) {
    if (node.IsNull()) {
      out.reset();
      return {};
    }
    bool value = false;
    if (!node.IsScalar() || !isPlain(node) || !YAML::convert<bool>::decode(node, value)) {
      return errorAt(node, path, "expected true or false");
    }
    out = value;
    return {};
  }

  template <std::unsigned_integral T>
  static Expected<void> Read(const Node& node, std::string_view path, T& out) {
    if (node.IsNull()) {
      out = 0;
      return {};
    }
    constexpr int bits = std::numeric_limits<T>::digits;
    if (!node.IsScalar() || !isPlain(node)) {
      return errorAt(node, path, fmt::format("expected an unsigned {}-bit integer", bits));
    }
    const auto value = parseUnsigned(node.Scalar());
    if (!value || *value > std::numeric_limits<T>::max()) {
      return errorAt(node, path, fmt::format("{} is not an unsigned {}-bit integer", node.Scalar(), bits));
    }
    out = static_cast<T>(*value);
    return {};
  }
};

// yaml-cpp already quotes strings that would read as null; strings that would
// read as a boolean or a number are quoted too, so that every YAML reader
// sees them as strings. yaml-cpp writes control characters such as a carriage
// return plainly, where they read back as line breaks or not at all: in
// double quotes they are escaped.
void writeString(YAML::Emitter& out, const std::string& text) {
  const YAML::Node asScalar(text);
  bool asBool = false;
  double asReal = 0;
  long long asInteger = 0;
  const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  if (YAML::convert<bool>::decode(asScalar, asBool) || YAML::convert<double>::decode(asScalar, asReal) ||
      YAML::convert<long long>::decode(asScalar, asInteger) || parseUnsigned(text) ||
      std::ranges::any_of(text, isControl)) {
    out << YAML::DoubleQuoted;
  }
  out << text;
}

// Writes the document block by block, in the order listed.
class yamlWriter {
 public:
  explicit yamlWriter(YAML::Emitter& out) : out_(out) {}

  void field(std::string_view key, const std::string& text, Omit omit) {
    if (omitted(omit, text)) return;
    writeKey(key);
    writeString(out_, text);
  }
  // yaml-cpp writes an 8-bit integer as a character: every number is widened.
  void field(std::string_view key, std::unsigned_integral auto number, Omit omit) {
    if (omitted(omit, number)) return;
    writeKey(key);
    out_ << unsigned{number};
  }
  void field(std::string_view key, const std::optional<bool>& flag, Omit omit) {
    if (omitted(omit, flag)) return;
    writeKey(key);
    if (flag) {
      out_ << *flag;
    } else {
      out_ << YAML::Null;
    }
  }
  void field(std::string_view key, const std::map<std::string, std::string>& map, Omit omit) {
    if (omitted(omit, map)) return;
    writeKey(key);
    out_ << YAML::BeginMap;
    for (const auto& [name, text] : map) field(name, text, Omit::never);
    out_ << YAML::EndMap;
  }

  template <class Body>
  void section(std::string_view key, Omit omit, Body body) {
    if (Omitted(omit, true) && EmptyProbe::Holds(body)) return;
    writeKey(key);
    out_ << YAML::BeginMap;
    body(*this);
    out_ << YAML::EndMap;
  }

 private:
  template <class Value>
  static bool omitted(Omit omit, const Value& value) {
    return Omitted(omit, true) && IsEmpty(value);
  }

  void writeKey(std::string_view key) { out_ << YAML::Key << std::string(key) << YAML::Value; }

  YAML::Emitter& out_;
};

}  // namespace

Expected<void> readYaml(std::string_view text, Document& document) {
  try {
    return FieldReader<yamlTree>::Read(YAML::Load(std::string(text)), document);
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: {}", e.what());
  }
}

Expected<std::string> writeYaml(const Document& document) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out << YAML::BeginMap;
  yamlWriter writer(out);
  ListFields(writer, document);
  out << YAML::EndMap;
  if (!out.good()) return Errorf("yaml: {}", out.GetLastError());
  return std::string(out.c_str(), out.size()) + "\n";
}

}  // namespace dravik::config

#include "config/yaml_codec.hpp"

#include <algorithm>
#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <set>

#include <yaml-cpp/yaml.h>

namespace dravik::config {
namespace {

// One member of a mapping; `path` names it in error texts ("log.level").
struct member {
  const std::string& key;
  const YAML::Node& value;
  const std::string& path;
};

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

// Calls visit(member) for every member of a mapping; null stands for an empty
// mapping. yaml-cpp accepts a repeated key silently and its lookups would see
// only the first value: a repeated key is refused instead.
template <class Visit>
Expected<void> forEachMember(const YAML::Node& node, const std::string& path, Visit visit) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return errorAt(node, path, "expected a mapping");
  std::set<std::string> seen;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) return errorAt(entry.first, path, "expected a scalar key");
    const std::string& key = entry.first.Scalar();
    if (!isUtf8(key)) return errorAt(entry.first, path, "expected a UTF-8 key");
    const std::string memberPath = path.empty() ? key : fmt::format("{}.{}", path, key);
    if (!seen.insert(key).second) return errorAt(entry.first, memberPath, "key appears twice");
    if (auto visited = visit(member{key, entry.second, memberPath}); !visited) return visited;
  }
  return {};
}

Expected<void> readString(const member& m, std::string& out) {
  if (m.value.IsNull()) {
    out.clear();
    return {};
  }
  if (!m.value.IsScalar()) return errorAt(m.value, m.path, "expected a string");
  if (!isUtf8(m.value.Scalar())) return errorAt(m.value, m.path, "expected a UTF-8 string");
  out = m.value.Scalar();
  return {};
}

Expected<void> readBool(const member& m, std::optional<bool>& out) {
  if (m.value.IsNull()) {
    out.reset();
    return {};
  }
  bool value = false;
  if (!m.value.IsScalar() || !isPlain(m.value) || !YAML::convert<bool>::decode(m.value, value)) {
    return errorAt(m.value, m.path, "expected true or false");
  }
  out = value;
  return {};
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

template <std::unsigned_integral T>
Expected<void> readUnsigned(const member& m, T& out) {
  if (m.value.IsNull()) {
    out = 0;
    return {};
  }
  constexpr int bits = std::numeric_limits<T>::digits;
  if (!m.value.IsScalar() || !isPlain(m.value)) {
    return errorAt(m.value, m.path, fmt::format("expected an unsigned {}-bit integer", bits));
  }
  const auto value = parseUnsigned(m.value.Scalar());
  if (!value || *value > std::numeric_limits<T>::max()) {
    return errorAt(m.value, m.path, fmt::format("{} is not an unsigned {}-bit integer", m.value.Scalar(), bits));
  }
  out = static_cast<T>(*value);
  return {};
}

Expected<void> readManagement(const member& m, QzsConfig& management) {
  return forEachMember(m.value, m.path, [&](const member& field) -> Expected<void> {
    if (field.key == "vantrelId") return readString(field, management.VantrelID);
    if (field.key == "url") return readString(field, management.URL);
    if (field.key == "enabled") return readBool(field, management.Enabled);
    return {};
  });
}

Expected<void> readTimeouts(const member& m, ConnectionTimeoutInSec& timeouts) {
  return forEachMember(m.value, m.path, [&](const member& field) -> Expected<void> {
    if (field.key == "short") return readUnsigned(field, timeouts.Short);
    if (field.key == "long") return readUnsigned(field, timeouts.Long);
    if (field.key == "retryCount") return readUnsigned(field, timeouts.RetryCount);
    return {};
  });
}

Expected<void> readServices(const member& m, std::map<std::string, std::string>& services) {
  return forEachMember(m.value, m.path, [&](const member& entry) { return readString(entry, services[entry.key]); });
}

Expected<void> readLog(const member& m, Log& log) {
  return forEachMember(m.value, m.path, [&](const member& field) -> Expected<void> {
    if (field.key == "file") return readString(field, log.File);
    if (field.key == "level") return readString(field, log.Level);
    return {};
  });
}

Expected<void> readDocument(const YAML::Node& root, Document& document) {
  return forEachMember(root, "", [&](const member& field) -> Expected<void> {
    if (field.key == "management") return readManagement(field, document.Management);
    if (field.key == "connectionTimeoutInSec") return readTimeouts(field, document.ConnectionTimeoutInSec);
    if (field.key == "apiServiceURL") return readString(field, document.APIServiceURL);
    if (field.key == "nanoServiceURL") return readServices(field, document.NanoServiceURL);
    if (field.key == "log") return readLog(field, document.Log);
    return {};
  });
}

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

void writeMember(YAML::Emitter& out, const std::string& key, const std::string& text) {
  out << YAML::Key << key << YAML::Value;
  writeString(out, text);
}

// yaml-cpp writes an 8-bit integer as a character: every number is widened.
void writeMember(YAML::Emitter& out, const std::string& key, unsigned number) {
  out << YAML::Key << key << YAML::Value << number;
}

}  // namespace

Expected<void> readYaml(std::string_view text, Document& document) {
  try {
    return readDocument(YAML::Load(std::string(text)), document);
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: {}", e.what());
  }
}

Expected<std::string> writeYaml(const Document& document) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out << YAML::BeginMap;

  const auto& management = document.Management;
  out << YAML::Key << "management" << YAML::Value << YAML::BeginMap;
  writeMember(out, "vantrelId", management.VantrelID);
  writeMember(out, "url", management.URL);
  out << YAML::Key << "enabled" << YAML::Value;
  if (management.Enabled) {
    out << *management.Enabled;
  } else {
    out << YAML::Null;
  }
  out << YAML::EndMap;

  if (const auto& timeouts = document.ConnectionTimeoutInSec; !timeouts.empty()) {
    out << YAML::Key << "connectionTimeoutInSec" << YAML::Value << YAML::BeginMap;
    if (timeouts.Short != 0) writeMember(out, "short", timeouts.Short);
    if (timeouts.Long != 0) writeMember(out, "long", timeouts.Long);
    if (timeouts.RetryCount != 0) writeMember(out, "retryCount", timeouts.RetryCount);
    out << YAML::EndMap;
  }

  if (!document.APIServiceURL.empty()) writeMember(out, "apiServiceURL", document.APIServiceURL);
  if (!document.NanoServiceURL.empty()) {
    out << YAML::Key << "nanoServiceURL" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, url] : document.NanoServiceURL) writeMember(out, name, url);
    out << YAML::EndMap;
  }

  if (const auto& log = document.Log; !log.empty()) {
    out << YAML::Key << "log" << YAML::Value << YAML::BeginMap;
    if (!log.File.empty()) writeMember(out, "file", log.File);
    writeMember(out, "level", log.Level);
    out << YAML::EndMap;
  }

  out << YAML::EndMap;
  if (!out.good()) return Errorf("yaml: {}", out.GetLastError());
  return std::string(out.c_str(), out.size()) + "\n";
}

}  // namespace dravik::config

/*
 * Decodes a JSON document into plain structs. The text is read with a size limit and parsed whole,
 * then one reader per top-level section copies its values out, and the first error ends the
 * decoding. Readers hand down a `where` prefix that grows with the nesting, so that an error names
 * the full path of the member at fault. Pointers between them refer into the parsed document,
 * which parseSystemInfo keeps alive until it returns.
 */
#include "system/host_facts.hpp"

#include <cstddef>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/small_file.hpp"

namespace dravik::system {
namespace {

namespace json = boost::json;

// The file holds a few addresses; anything far larger is not that file.
constexpr std::size_t kMaxFileSize = 1024 * 1024;

// The member `key` of `object`, or nullptr when it is missing or null.
const json::value* member(const json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  return found && !found->is_null() ? found : nullptr;
}

// Leaves `out` as it was when the member is missing or null, so the caller's default stands.
Expected<void> readText(const json::object& object, std::string_view key, std::string_view where, std::string& out) {
  const auto* value = member(object, key);
  if (!value) return {};
  if (!value->is_string()) return Errorf("{}\"{}\" is not a text", where, key);
  out = std::string(value->get_string());
  return {};
}

Expected<void> readSuffix(const json::object& object, std::string_view where, std::uint8_t& out) {
  const auto* value = member(object, "suffix");
  if (!value) return {};
  // The parser may hold a whole number as signed or unsigned, so both kinds are checked before the
  // narrowing cast. 24 passes; -1, 256 and the text "24" are refused, and so is 24.0, which is
  // held as a double.
  const bool inRange = (value->is_int64() && value->get_int64() >= 0 &&
                        value->get_int64() <= std::numeric_limits<std::uint8_t>::max()) ||
                       (value->is_uint64() && value->get_uint64() <= std::numeric_limits<std::uint8_t>::max());
  if (!inRange) return Errorf("{}\"suffix\" is not a number from 0 to 255", where);
  out = static_cast<std::uint8_t>(value->to_number<std::uint64_t>());
  return {};
}

// The object member `key`, nullptr when missing or null, an error when it is
// something else.
Expected<const json::object*> readObject(const json::object& object, std::string_view key, std::string_view where) {
  const auto* value = member(object, key);
  // A successful result holding nullptr. Callers must test the result for an error first and the
  // pointer second.
  if (!value) return static_cast<const json::object*>(nullptr);
  if (!value->is_object()) return Errorf("{}\"{}\" is not an object", where, key);
  return &value->get_object();
}

Expected<ipAddrStruct> readAddress(const json::object& object, const std::string& where) {
  ipAddrStruct address;
  if (auto r = readText(object, "address", where, address.address); !r) return r.error();
  if (auto r = readText(object, "gateway", where, address.gateway); !r) return r.error();
  if (auto r = readSuffix(object, where, address.suffix); !r) return r.error();
  if (auto r = readText(object, "dynamic", where, address.dynamic); !r) return r.error();
  return address;
}

// A missing interface gives an empty optional, while an empty object gives an interface with blank
// addresses, so callers can tell the two apart. A bad suffix under eth0 is reported as
// "network"."eth0"."ipv4"."suffix" with the reason.
Expected<std::optional<ifaceStruct>> readIface(const json::object& network, std::string_view name) {
  const auto record = readObject(network, name, "\"network\".");
  if (!record) return record.error();
  if (!*record) return std::optional<ifaceStruct>();
  ifaceStruct iface;
  for (auto [key, out] : {std::pair{"ipv4", &iface.ipv4}, std::pair{"ipv6", &iface.ipv6}}) {
    const std::string where = fmt::format("\"network\".\"{}\".", name);
    const auto object = readObject(**record, key, where);
    if (!object) return object.error();
    // Without an object for this family its address keeps the defaults, and the other family is
    // still read.
    if (!*object) continue;
    auto address = readAddress(**object, fmt::format("{}\"{}\".", where, key));
    if (!address) return address.error();
    *out = std::move(*address);
  }
  return std::optional<ifaceStruct>(std::move(iface));
}

Expected<void> readNetwork(const json::object& root, networkStruct& out) {
  const auto network = readObject(root, "network", "");
  if (!network) return network.error();
  if (!*network) return {};
  // Each name is paired with the field it fills, so both interfaces go through the same steps; an
  // interface missing from the file stays empty.
  for (auto [name, iface] : {std::pair{"eth0", &out.eth0}, std::pair{"eth1", &out.eth1}}) {
    auto record = readIface(**network, name);
    if (!record) return record.error();
    *iface = std::move(*record);
  }
  return {};
}

Expected<void> readGwbridge(const json::object& root, std::map<std::string, std::string>& out) {
  const auto bridge = readObject(root, "docker_gwbridge", "");
  if (!bridge) return bridge.error();
  if (!*bridge) return {};
  // The keys are not fixed here: every member is copied under its own name. A null is skipped, but
  // a number or an object fails the whole decoding. A JSON object holds each key once, so emplace
  // has no duplicates to drop.
  for (const auto& [key, value] : **bridge) {
    if (value.is_null()) continue;
    if (!value.is_string()) return Errorf("\"docker_gwbridge\".\"{}\" is not a text", std::string_view(key));
    out.emplace(std::string(key), std::string(value.get_string()));
  }
  return {};
}

Expected<void> readVersion(const json::object& root, std::optional<hostVersion>& out) {
  const auto version = readObject(root, "version", "");
  if (!version) return version.error();
  if (!*version) return {};
  // Filled apart from `out`, which is set only when both texts were read. An empty "version"
  // object therefore gives a record with two blank texts, and a missing one gives no record.
  hostVersion record;
  if (auto r = readText(**version, "patch", "\"version\".", record.patch); !r) return r.error();
  if (auto r = readText(**version, "ova", "\"version\".", record.ova); !r) return r.error();
  out = std::move(record);
  return {};
}

}  // namespace

Expected<systemInfoStruct> parseSystemInfo(std::string_view text) {
  boost::system::error_code error;
  // With the error code passed in, malformed or empty text comes back as an error value instead of
  // an exception.
  const json::value document = json::parse(text, error);
  if (error) return Error(error.message());
  if (!document.is_object()) return Error("the document is not a JSON object");
  const auto& root = document.get_object();
  systemInfoStruct info;
  if (auto r = readNetwork(root, info.network); !r) return r.error();
  if (auto r = readGwbridge(root, info.dockerGwbridge); !r) return r.error();
  if (auto r = readVersion(root, info.version); !r) return r.error();
  return info;
}

Expected<systemInfoStruct> readSystemInfo(const std::filesystem::path& path) {
  auto text = ReadSmallFile(path.string(), kMaxFileSize);
  if (!text) return text.error();
  auto info = parseSystemInfo(*text);
  // Decoding errors know only the place within the document, so the path is added here; a read
  // error is passed on unchanged above.
  if (!info) return Errorf("parse {}: {}", path.string(), info.error().Message());
  return info;
}

}  // namespace dravik::system

#include "config/json_codec.hpp"

#include <concepts>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json_text.hpp"

namespace dravik::config {
namespace {

namespace json = boost::json;

// One member of an object; `path` names it in error texts ("log.level").
struct member {
  const std::string& key;
  const json::value& value;
  const std::string& path;
};

Error errorAt(std::string_view path, std::string_view problem) {
  return Errorf("json: {}: {}", path.empty() ? "document" : path, problem);
}

// Calls visit(member) for every member of an object; null stands for an
// empty object.
template <class Visit>
Expected<void> forEachMember(const json::value& value, const std::string& path, Visit visit) {
  if (value.is_null()) return {};
  if (!value.is_object()) return errorAt(path, "expected an object");
  for (const auto& entry : value.get_object()) {
    const std::string key(entry.key());
    const std::string memberPath = path.empty() ? key : fmt::format("{}.{}", path, key);
    if (auto visited = visit(member{key, entry.value(), memberPath}); !visited) return visited;
  }
  return {};
}

Expected<void> readString(const member& m, std::string& out) {
  if (m.value.is_null()) {
    out.clear();
    return {};
  }
  if (!m.value.is_string()) return errorAt(m.path, "expected a string");
  out = m.value.get_string();
  return {};
}

Expected<void> readBool(const member& m, std::optional<bool>& out) {
  if (m.value.is_null()) {
    out.reset();
    return {};
  }
  if (!m.value.is_bool()) return errorAt(m.path, "expected true or false");
  out = m.value.get_bool();
  return {};
}

// Boost.JSON hands a number written with a fraction or an exponent over as a
// double, even 60.0: such a number is refused like a negative or too large one.
template <std::unsigned_integral T>
Expected<void> readUnsigned(const member& m, T& out) {
  const auto& value = m.value;
  if (value.is_null()) {
    out = 0;
    return {};
  }
  constexpr int bits = std::numeric_limits<T>::digits;
  if (!value.is_number()) return errorAt(m.path, fmt::format("expected an unsigned {}-bit integer", bits));
  if (value.is_double()) {
    return errorAt(m.path, fmt::format("expected an unsigned {}-bit integer without fraction or exponent", bits));
  }
  constexpr auto max = std::numeric_limits<T>::max();
  const bool fits = value.is_uint64() ? value.get_uint64() <= max : value.get_int64() >= 0 && value.get_int64() <= max;
  if (!fits) {
    const auto number = value.is_uint64() ? fmt::to_string(value.get_uint64()) : fmt::to_string(value.get_int64());
    return errorAt(m.path, fmt::format("{} is not an unsigned {}-bit integer", number, bits));
  }
  out = static_cast<T>(value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64()));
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

Expected<void> readDocument(const json::value& root, Document& document) {
  return forEachMember(root, "", [&](const member& field) -> Expected<void> {
    if (field.key == "management") return readManagement(field, document.Management);
    if (field.key == "connectionTimeoutInSec") return readTimeouts(field, document.ConnectionTimeoutInSec);
    if (field.key == "apiServiceURL") return readString(field, document.APIServiceURL);
    if (field.key == "nanoServiceURL") return readServices(field, document.NanoServiceURL);
    if (field.key == "log") return readLog(field, document.Log);
    return {};
  });
}

}  // namespace

Expected<void> readJson(std::string_view text, Document& document) {
  boost::system::error_code ec;
  const json::value root = json::parse(text, ec);
  if (ec) return Errorf("json: {}", ec.message());
  return readDocument(root, document);
}

Expected<std::string> writeJson(const Document& document) {
  const auto& management = document.Management;
  json::object root;
  root["management"] = json::object{
      {"vantrelId", management.VantrelID},
      {"url", management.URL},
      {"enabled", management.Enabled ? json::value(*management.Enabled) : json::value(nullptr)},
  };

  const auto& timeouts = document.ConnectionTimeoutInSec;
  auto& timeoutsObject = root["connectionTimeoutInSec"].emplace_object();
  if (timeouts.Short != 0) timeoutsObject["short"] = timeouts.Short;
  if (timeouts.Long != 0) timeoutsObject["long"] = timeouts.Long;
  if (timeouts.RetryCount != 0) timeoutsObject["retryCount"] = timeouts.RetryCount;

  if (!document.APIServiceURL.empty()) root["apiServiceURL"] = document.APIServiceURL;
  if (!document.NanoServiceURL.empty()) {
    auto& services = root["nanoServiceURL"].emplace_object();
    for (const auto& [name, url] : document.NanoServiceURL) services[name] = url;
  }

  const auto& log = document.Log;
  auto& logObject = root["log"].emplace_object();
  if (!log.File.empty()) logObject["file"] = log.File;
  logObject["level"] = log.Level;

  return ToJson(root);
}

}  // namespace dravik::config

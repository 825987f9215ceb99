// The configuration file's fields, listed once for both formats and for both
// directions: ListFields calls a reader or a writer with every field, in the
// order the file is written in. Keys are the same in YAML and JSON; the
// formats differ only in which empty fields they leave out.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/document.hpp"

namespace dravik::config {

enum class Omit {
  never,            // written even when empty
  whenEmpty,        // left out of both formats when empty
  whenEmptyInYaml,  // left out of YAML when empty; JSON always writes it
};

// `Doc` is Document for reading and const Document for writing. A section's
// body takes the visitor to call, so that a writer can first ask a probe
// whether the section is empty.
template <class Fields, class Doc>
void ListFields(Fields& fields, Doc& document) {
  auto& management = document.Management;
  fields.section("management", Omit::never, [&](auto& f) {
    f.field("vantrelId", management.VantrelID, Omit::never);
    f.field("url", management.URL, Omit::never);
    f.field("enabled", management.Enabled, Omit::never);  // null when absent
  });
  auto& timeouts = document.ConnectionTimeoutInSec;
  fields.section("connectionTimeoutInSec", Omit::whenEmptyInYaml, [&](auto& f) {
    f.field("short", timeouts.Short, Omit::whenEmpty);
    f.field("long", timeouts.Long, Omit::whenEmpty);
    f.field("retryCount", timeouts.RetryCount, Omit::whenEmpty);
  });
  fields.field("apiServiceURL", document.APIServiceURL, Omit::whenEmpty);
  fields.field("nanoServiceURL", document.NanoServiceURL, Omit::whenEmpty);
  auto& log = document.Log;
  fields.section("log", Omit::whenEmptyInYaml, [&](auto& f) {
    f.field("file", log.File, Omit::whenEmpty);
    f.field("level", log.Level, Omit::never);
  });
}

// Zero, an empty text or map and an absent flag are empty.
inline bool IsEmpty(const std::string& text) { return text.empty(); }
inline bool IsEmpty(std::unsigned_integral auto number) { return number == 0; }
inline bool IsEmpty(const std::optional<bool>& flag) { return !flag; }
inline bool IsEmpty(const std::map<std::string, std::string>& map) { return map.empty(); }

// Whether every field a section's body lists is empty.
class EmptyProbe {
 public:
  template <class Body>
  static bool Holds(Body&& body) {
    EmptyProbe probe;
    body(probe);
    return probe.empty_;
  }

  template <class Value>
  void field(std::string_view, const Value& value, Omit) {
    empty_ = empty_ && IsEmpty(value);
  }

 private:
  bool empty_ = true;
};

// Whether a writer of YAML (inYaml) or of JSON leaves out an empty field or
// section marked `omit`.
inline bool Omitted(Omit omit, bool inYaml) {
  return omit == Omit::whenEmpty || (inYaml && omit == Omit::whenEmptyInYaml);
}

}  // namespace dravik::config

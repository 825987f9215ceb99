// A JSON value written out with everything that tells two values apart:
// members in their order, and the kind of every number. Boost's == takes
// members in any order and 1 (int64) for 1 (uint64); comparing two readers
// of the same text needs more. Shared by the tests and the fuzzers.
#pragma once

#include <string>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "common/json_text.hpp"

namespace dravik::testing {

inline void AppendIdentity(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += fmt::format("i{}", v.get_int64()); return;
    case boost::json::kind::uint64: out += fmt::format("u{}", v.get_uint64()); return;
    case boost::json::kind::double_: out += fmt::format("d{}", v.get_double()); return;
    case boost::json::kind::string: AppendJsonString(out, v.get_string(), false); return;
    case boost::json::kind::array:
      out += '[';
      for (bool first = true; const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendIdentity(out, item);
      }
      out += ']';
      return;
    case boost::json::kind::object:
      out += '{';
      for (bool first = true; const auto& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, member.key(), false);
        out += ':';
        AppendIdentity(out, member.value());
      }
      out += '}';
      return;
  }
}

inline std::string Identity(const boost::json::value& v) {
  std::string out;
  AppendIdentity(out, v);
  return out;
}

}  // namespace dravik::testing

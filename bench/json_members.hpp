// Lookups into messages the benchmarks read: a member that may be missing
// and a whole number that may come as either signedness.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace dravik::bench {

inline const boost::json::value* Member(const boost::json::value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  return value.as_object().if_contains(key);
}

inline std::optional<std::int64_t> Integer(const boost::json::value* value) {
  if (value && value->is_int64()) return value->get_int64();
  if (value && value->is_uint64()) return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

}  // namespace dravik::bench

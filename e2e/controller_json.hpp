// Reading the controller's JSON answers. Members read into a record follow
// one rule: absent or null leaves the field as it was, a value of another
// type is a decoding error naming the member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "common/json_parse.hpp"

namespace dravik::e2e {

// Parses a whole answer of the controller.
inline Expected<boost::json::value> ParseControllerJSON(std::string_view text, boost::json::storage_ptr storage = {}) {
  return ParseJSON(text, std::move(storage));
}

Expected<void> ReadMember(const boost::json::object& object, std::string_view key, std::string& out);
Expected<void> ReadMember(const boost::json::object& object, std::string_view key, std::optional<std::string>& out);
Expected<void> ReadMember(const boost::json::object& object, std::string_view key, std::optional<bool>& out);
Expected<void> ReadMember(const boost::json::object& object, std::string_view key, std::int64_t& out);
Expected<void> ReadMember(const boost::json::object& object, std::string_view key, std::optional<std::int64_t>& out);
Expected<void> ReadMember(const boost::json::object& object, std::string_view key, std::uint8_t& out);
// A map of texts; a null entry reads as an empty text.
Expected<void> ReadMember(const boost::json::object& object, std::string_view key,
                          std::optional<std::map<std::string, std::string>>& out);
// The member as an object, or nothing when absent or null.
Expected<const boost::json::object*> ObjectMember(const boost::json::object& object, std::string_view key);

}  // namespace dravik::e2e

// Small helpers the controller's answers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "sim/controller.hpp"

namespace dravik::sim {

Reply JsonReply(const boost::json::value& value, unsigned status = 200);
// A refusal as the controller words it: {"error": message}.
Reply ErrorReply(unsigned status, std::string_view message);
// The request body as a JSON object, or nothing when it is not one.
std::optional<boost::json::object> ParseObject(std::string_view body);
// The text member `key`, or nothing when it is missing or not a text.
std::optional<std::string_view> TextMember(const boost::json::object& object, std::string_view key);
std::int64_t NowSeconds();

}  // namespace dravik::sim

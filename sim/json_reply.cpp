/*
 * Controller handlers parse requests and build answers through these helpers, which report bad
 * input as an empty optional, not an exception.
 */
#include "sim/json_reply.hpp"

#include <chrono>

#include <boost/json/parse.hpp>

#include "common/json_text.hpp"

namespace dravik::sim {
namespace json = boost::json;

Reply JsonReply(const json::value& value, unsigned status) {
  auto text = ToJson(value);
  // A fixed text, since building this error through JsonReply could fail the same way.
  if (!text) return {500, R"({"error":"cannot write the answer"})"};
  return {status, std::move(*text)};
}

Reply ErrorReply(unsigned status, std::string_view message) {
  return JsonReply(json::object{{"error", message}}, status);
}

std::optional<json::object> ParseObject(std::string_view body) {
  boost::system::error_code error;
  json::value value = json::parse(body, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

std::optional<std::string_view> TextMember(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  // The view points into the object, so the object must outlive it and stay unchanged meanwhile.
  return std::string_view(member->get_string());
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace dravik::sim

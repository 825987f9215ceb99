/*
 * Converts the agent's status record to and from JSON text. Decoding fills the caller's record
 * member by member and carries on past a wrong type, so a failed result can still leave usable
 * fields behind. Encoding writes a fixed set of members, so unknown ones skipped in decoding do
 * not come back.
 */
#include "agent/status_file.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "common/json_text.hpp"

namespace dravik::agent {
namespace json = boost::json;
namespace {

Error statusTypeError(std::string_view member, std::string_view expected) {
  return Errorf("cannot decode status member \"{}\": expected {}", member, expected);
}

}  // namespace

Expected<void> decodeStatus(std::string_view text, agentStatusStruct& record) {
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec);
  // Text that does not parse leaves the record untouched.
  if (ec) return Error(ec.message());
  if (!doc.is_object()) return statusTypeError("", "an object");

  std::optional<Error> firstError;
  // Keeps the first mismatch only: {"code":"x","ts":"5"} sets ts and still returns the error about
  // code.
  auto note = [&](Error e) {
    if (!firstError) firstError = std::move(e);
  };
  for (const auto& [key, value] : doc.get_object()) {
    if (key == "code") {
      // Null keeps the caller's value; 1.5 or 9223372036854775808, one above INT64_MAX, is a type
      // error.
      if (auto n = value.if_int64())
        record.code = *n;
      else if (auto u = value.if_uint64(); u && *u <= INT64_MAX)
        record.code = static_cast<std::int64_t>(*u);
      else if (!value.is_null())
        note(statusTypeError(key, "an integer"));
    } else if (key == "status" || key == "message" || key == "ts") {
      std::string& field = key == "status" ? record.status : key == "message" ? record.message : record.ts;
      if (auto s = value.if_string())
        field = std::string(*s);
      else if (!value.is_null())
        note(statusTypeError(key, "a string"));
    } else if (key == "error") {
      // Unlike the other members, null here clears the value.
      if (value.is_null()) {
        record.error.reset();
      } else if (auto o = value.if_object()) {
        // Starts empty, so an object without a usable message still replaces the earlier error.
        stateErrorStruct error;
        if (auto m = o->if_contains("message")) {
          if (auto s = m->if_string())
            error.message = std::string(*s);
          else if (!m->is_null())
            note(statusTypeError("error.message", "a string"));
        }
        record.error = std::move(error);
      } else {
        note(statusTypeError(key, "an object"));
      }
    }
  }
  if (firstError) return *firstError;
  return {};
}

std::string encodeStatus(const agentStatusStruct& record) {
  std::string out = "{\"code\":";
  out += std::to_string(record.code);
  out += ",\"status\":";
  AppendJsonString(out, record.status);
  out += ",\"message\":";
  AppendJsonString(out, record.message);
  // Tests presence, not content: an error with an empty message is still written.
  if (record.error) {
    out += ",\"error\":{\"message\":";
    AppendJsonString(out, record.error->message);
    out += '}';
  }
  out += ",\"ts\":";
  AppendJsonString(out, record.ts);
  out += '}';
  return out;
}

}  // namespace dravik::agent

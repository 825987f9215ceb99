/*
 * Turns the text of a bulk API request into a bulkAPIGetStruct and works out its repeat period.
 * Decoding is all or nothing: one malformed member or api fails the whole request.
 */
#include "e2e/bulk_request.hpp"

#include <algorithm>

#include "e2e/controller_json.hpp"

namespace dravik::e2e {
namespace json = boost::json;
namespace {

constexpr std::int64_t kDefaultRepeatSeconds = 600;
// Keeps a period far from overflowing the clock's nanoseconds.
constexpr std::int64_t kMaxRepeatSeconds = std::int64_t{100} * 365 * 24 * 3600;

// An absent body stays unset, which differs from an empty text, and absent properties stay JSON
// null.
Expected<apiStruct> decodeAPI(const json::value& value) {
  if (!value.is_object()) return Error("an api is not a JSON object");
  const auto& object = value.get_object();
  apiStruct api;
  if (auto read = ReadMember(object, "uri", api.uri); !read) return read.error();
  if (auto read = ReadMember(object, "method", api.method); !read) return read.error();
  if (auto read = ReadMember(object, "body", api.body); !read) return read.error();
  if (const auto* properties = object.if_contains("properties")) api.properties = *properties;
  return api;
}

}  // namespace

Expected<bulkAPIGetStruct> DecodeBulkAPIRequest(std::string_view text) {
  auto parsed = ParseControllerJSON(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the bulk API request is not a JSON object");
  const auto& object = parsed->get_object();
  bulkAPIGetStruct request;
  if (auto read = ReadMember(object, "index", request.index); !read) return read.error();
  if (auto read = ReadMember(object, "intervalInSec", request.intervalInSec); !read) return read.error();
  // Copied, because the parsed document ends with this function.
  if (const auto* id = object.if_contains("id"); id && !id->is_null()) request.id = *id;
  auto apis = ObjectMember(object, "apis");
  if (!apis) return apis.error();
  // Checked before any api is decoded: 64 are accepted, 65 are refused.
  if (*apis && (*apis)->size() > kMaxBulkAPIs)
    return Errorf("the bulk API request holds {} apis, more than {}", (*apis)->size(), kMaxBulkAPIs);
  if (*apis) {
    for (const auto& [key, value] : **apis) {
      auto api = decodeAPI(value);
      if (!api) return api.error();
      request.apis.emplace_back(key, std::move(*api));
    }
  }
  return request;
}

// An interval of 30 gives 30 s, and -5 gives 600 s. Anything above 3,153,600,000 s is cut to that,
// which still fits a signed 64-bit count of nanoseconds.
std::chrono::seconds RepeatPeriod(const bulkAPIGetStruct& request) {
  const std::int64_t seconds = request.intervalInSec.value_or(0);
  if (seconds <= 0) return std::chrono::seconds(kDefaultRepeatSeconds);
  return std::chrono::seconds(std::min(seconds, kMaxRepeatSeconds));
}

}  // namespace dravik::e2e

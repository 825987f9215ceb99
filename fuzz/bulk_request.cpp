// A bulk API request of the management server. What decodes holds the
// request's own members, its apis in the request's order and never more than
// the limit; the repeat period is always a positive, bounded wait.
#include <chrono>

#include "common/json_parse.hpp"
#include "e2e/bulk_request.hpp"
#include "fuzz/check.hpp"

namespace {

namespace json = boost::json;
using namespace dravik::e2e;
using dravik::fuzz::Require;

// An absent and a null member both read as no value, so comparing with the request's fields treats
// them alike. Called only after the request decoded, since the last branch takes any other type
// for an unsigned integer.
std::optional<std::int64_t> integer(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  return static_cast<std::int64_t>(value->get_uint64());
}

std::optional<std::string> text(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || value->is_null()) return std::nullopt;
  return std::string(value->get_string());
}

// A missing or null uri or method must decode as empty text, while a missing body stays apart from
// an empty one.
void checkAPI(const apiStruct& api, const json::object& source) {
  Require(api.uri == text(source, "uri").value_or("") && api.method == text(source, "method").value_or("") &&
              api.body == text(source, "body"),
          "an api holds its uri, method and body");
  // Absent properties compare as a JSON null, which is the default json::value.
  const auto* properties = source.if_contains("properties");
  Require(api.properties == (properties ? *properties : json::value()), "an api holds its template as it is");
}

void checkPeriod(const bulkAPIGetStruct& request) {
  const auto period = RepeatPeriod(request);
  Require(period > std::chrono::seconds(0) && period <= std::chrono::hours(24 * 366 * 100),
          "a request repeats after a positive, bounded wait");
  // Within a day the wait must be exact, so 30 gives 30 seconds; an absent, zero, negative or
  // longer interval such as 90000 only has to meet the bounds above.
  if (request.intervalInSec && *request.intervalInSec > 0 && *request.intervalInSec <= 86400)
    Require(period.count() == *request.intervalInSec, "a request repeats after its interval");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = dravik::fuzz::AsText(data, size);
  const auto request = DecodeBulkAPIRequest(input);
  const auto source = dravik::ParseJSON(input);
  const auto* apis = source && source->is_object() ? source->get_object().if_contains("apis") : nullptr;
  // Checked before the early return below, because an oversized request passes by being refused.
  if (apis && apis->is_object() && apis->get_object().size() > kMaxBulkAPIs)
    Require(!request, "a request holding more apis than the limit is refused");
  if (!request) return 0;
  Require(source && source->is_object(), "a request comes from a JSON object");
  const auto& object = source->get_object();
  Require(request->index == integer(object, "index") && request->intervalInSec == integer(object, "intervalInSec"),
          "a request holds its index and interval");
  const auto* id = object.if_contains("id");
  // The id is compared as a JSON value, whatever its type, with null counting as absent.
  Require(request->id == (id && !id->is_null() ? std::optional(*id) : std::nullopt), "a request holds its id");
  const std::size_t count = apis && apis->is_object() ? apis->get_object().size() : 0;
  Require(request->apis.size() == count, "a request holds each of its apis");
  // A nonzero count proves that apis points to an object, and the equal sizes required above keep
  // i in range while both sides are walked in step.
  if (count) {
    std::size_t i = 0;
    for (const auto& [key, value] : apis->get_object()) {
      Require(request->apis[i].first == key, "apis keep their keys and order");
      checkAPI(request->apis[i].second, value.get_object());
      ++i;
    }
  }
  checkPeriod(*request);
  return 0;
}

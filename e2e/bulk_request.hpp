// A bulk API request of the management server: the controller calls to make,
// each with the template its answer is cut down by, and whether and how
// often to repeat them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace dravik::e2e {

struct apiStruct {
  std::string uri;
  std::string method;
  std::optional<std::string> body;
  boost::json::value properties;  // the FilterJSON template; null keeps nothing
};

struct bulkAPIGetStruct {
  std::vector<std::pair<std::string, apiStruct>> apis;  // in the request's order
  std::optional<std::int64_t> index;
  std::optional<std::int64_t> intervalInSec;
  std::optional<boost::json::value> id;
};

// Each api is a controller call made in turn: a request holds few, and one
// holding thousands would keep a handler busy for hours.
inline constexpr std::size_t kMaxBulkAPIs = 64;

// {"apis": {"<key>": {"uri", "method", "body", "properties"}, ...}, "index", "intervalInSec", "id"}.
Expected<bulkAPIGetStruct> DecodeBulkAPIRequest(std::string_view text);

// How long until a request with an "index" is made again: "intervalInSec",
// or the default period (600 s) when it is absent, zero or negative.
std::chrono::seconds RepeatPeriod(const bulkAPIGetStruct& request);

}  // namespace dravik::e2e

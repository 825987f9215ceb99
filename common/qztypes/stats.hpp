// The stats request the management server sends with message types 103 and
// 104, as the agent decodes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace dravik::qztypes {

// Which aggregate tables to collect. A list that came in the request, even
// empty, asks for its table; an absent or null list does not.
struct StatsTablesStruct {
  std::optional<std::vector<std::string>> RadioStats;     // "radio_stats"
  std::optional<std::vector<std::string>> LinksStats;     // "link_stats"
  std::optional<std::vector<std::string>> MeanLinkStats;  // "link_mean_stats"
  std::optional<std::vector<std::string>> EthernetStats;  // "ethernet_stats"
};

struct ReqMsgStructOnDemandStats {
  std::vector<std::string> Fields;  // "fields"
  StatsTablesStruct Tables;         // "tables"
  std::uint16_t Interval = 0;       // "interval", seconds
  std::vector<std::string> Macs;    // "macs"
};

using ReqMsgStructOnDemandStatsArray = std::vector<ReqMsgStructOnDemandStats>;

namespace detail {

// A list of texts; null reads as an empty list, and a null item as "".
inline Expected<std::vector<std::string>> decodeStrings(const boost::json::value& value, std::string_view key) {
  std::vector<std::string> texts;
  if (value.is_null()) return texts;
  if (!value.is_array()) return Errorf("\"{}\" is not a list", key);
  texts.reserve(value.get_array().size());
  for (const auto& item : value.get_array()) {
    if (item.is_null()) {
      texts.emplace_back();
    } else if (item.is_string()) {
      texts.emplace_back(item.get_string());
    } else {
      return Errorf("\"{}\" holds an item that is not a text", key);
    }
  }
  return texts;
}

inline Expected<void> decodeOptionalStrings(const boost::json::object& object, std::string_view key,
                                            std::optional<std::vector<std::string>>& out) {
  const auto* member = object.if_contains(key);
  if (!member || member->is_null()) return {};
  auto texts = decodeStrings(*member, key);
  if (!texts) return texts.error();
  out = std::move(*texts);
  return {};
}

inline Expected<std::uint16_t> decodeInterval(const boost::json::value& value) {
  if (value.is_null()) return std::uint16_t{0};
  if (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= UINT16_MAX)
    return static_cast<std::uint16_t>(value.get_int64());
  if (value.is_uint64() && value.get_uint64() <= UINT16_MAX) return static_cast<std::uint16_t>(value.get_uint64());
  return Error("\"interval\" is not a number of seconds from 0 to 65535");
}

}  // namespace detail

// Decodes one request record. Unknown members are ignored and missing ones
// stay empty; a member of the wrong type fails the whole record.
inline Expected<ReqMsgStructOnDemandStats> DecodeOnDemandStats(const boost::json::value& value) {
  ReqMsgStructOnDemandStats request;
  if (value.is_null()) return request;
  if (!value.is_object()) return Error("a stats request is not a JSON object");
  const auto& object = value.get_object();
  if (const auto* fields = object.if_contains("fields")) {
    auto texts = detail::decodeStrings(*fields, "fields");
    if (!texts) return texts.error();
    request.Fields = std::move(*texts);
  }
  if (const auto* tables = object.if_contains("tables"); tables && !tables->is_null()) {
    if (!tables->is_object()) return Error("\"tables\" is not a JSON object");
    const auto& lists = tables->get_object();
    for (auto [key, out] :
         {std::pair{"radio_stats", &request.Tables.RadioStats}, std::pair{"link_stats", &request.Tables.LinksStats},
          std::pair{"link_mean_stats", &request.Tables.MeanLinkStats},
          std::pair{"ethernet_stats", &request.Tables.EthernetStats}}) {
      if (auto decoded = detail::decodeOptionalStrings(lists, key, *out); !decoded) return decoded.error();
    }
  }
  if (const auto* interval = object.if_contains("interval")) {
    auto seconds = detail::decodeInterval(*interval);
    if (!seconds) return seconds.error();
    request.Interval = *seconds;
  }
  if (const auto* macs = object.if_contains("macs")) {
    auto texts = detail::decodeStrings(*macs, "macs");
    if (!texts) return texts.error();
    request.Macs = std::move(*texts);
  }
  return request;
}

// Decodes the "stats" member of a stats message: a list of request records.
inline Expected<ReqMsgStructOnDemandStatsArray> DecodeOnDemandStatsArray(const boost::json::value& value) {
  ReqMsgStructOnDemandStatsArray requests;
  if (value.is_null()) return requests;
  if (!value.is_array()) return Error("\"stats\" is not a list");
  for (const auto& item : value.get_array()) {
    auto request = DecodeOnDemandStats(item);
    if (!request) return request.error();
    requests.push_back(std::move(*request));
  }
  return requests;
}

}  // namespace dravik::qztypes

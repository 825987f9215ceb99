// Stats collection: the pieces of E2E::Stats that need no controller, so
// they can be read (and tested) alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace dravik::e2e {

// One aggregate table of the controller's local stats service.
struct AggrStatsTable {
  std::string_view endpoint;
  std::string_view startText;  // logged at debug level before the fetch; may be empty
  std::string_view parseErrorText;
};

inline constexpr AggrStatsTable kSystemStatsTable{"/local/getAggrSystemStats", "", "Error while parsing system stats"};
inline constexpr AggrStatsTable kLinkStatsTable{"/local/getAggrLinkStats", "Getting Aggregated Link Stats",
                                                "Error while parsing Aggregated links stats"};
inline constexpr AggrStatsTable kRadioStatsTable{"/local/getAggrRadioStats", "Getting Aggregated Radio Stats",
                                                 "Error while parsing Radio stats"};
inline constexpr AggrStatsTable kEthernetStatsTable{"/local/getAggrNetworkStats", "Getting Aggregated Ethernet Stats",
                                                    "Error while parsing Ethernet stats"};
inline constexpr AggrStatsTable kMeanLinkStatsTable{
    "/local/getAggrMeanLinks", "Getting Aggregated Mean Link Stats Radio Stats", "Error while parsing Link stats"};

inline constexpr std::string_view kStatsDeviceType = "Zarvix60";
inline constexpr std::string_view kStatusDumpFieldPrefix = "status_dump.";

// A table's elements by the MAC they name, each device's an array in the
// answer's order. The system table uses the last element of a device.
using StatsByMac = std::map<std::string, boost::json::value, std::less<>>;

// The body sent to every stats endpoint. The window goes along only when
// both of its ends are set.
std::string statsRequestBody(const std::vector<std::string>& macs, const std::vector<std::string>& params,
                             std::int64_t startTs, std::int64_t endTs);

// Decodes an endpoint's answer (a JSON array) and files its elements by
// their "mac". A null element, or an object whose "mac" is missing or null,
// goes under the empty MAC; other elements without a text "mac" are skipped.
// The values live in `storage`.
Expected<StatsByMac> groupStatsByMac(std::string_view body, boost::json::storage_ptr storage = {});

// The status reports of a status dump, by MAC; none when the dump is not an
// object holding an object "statusReports". The values live in `storage`.
std::optional<boost::json::object> statusReportsOf(std::string_view statusDump, boost::json::storage_ptr storage = {});

// Per-device lookups into the filed tables: where a table holds what it adds
// to a device's record, or nothing when the device has none. A record is
// written from the tables themselves, so nothing is copied out of them.

// The device's last system element: an object, or null (no members).
const boost::json::value* getSystemStatsForMac(std::string_view mac, const StatsByMac& system);
// The device's elements of the link, radio or ethernet table: an array.
const boost::json::value* getTableStatsForMac(std::string_view mac, const StatsByMac& table);
// The "values" of the device's first mean-link element, or a null value
// when that element has none.
const boost::json::value* getMeanLinkStatsForMac(std::string_view mac, const StatsByMac& meanLinks);
// The device's status report, when it is an object.
const boost::json::object* getControllerStatusDumpForMac(std::string_view mac,
                                                         const std::optional<boost::json::object>& reports);

}  // namespace dravik::e2e

#include "e2e/stats.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "common/json_text.hpp"
#include "e2e/e2e.hpp"
#include "e2e/log.hpp"
#include "logging/list_text.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

// Controller answers may nest deeper than Boost.JSON's default limit.
boost::json::parse_options controllerParseOptions() {
  boost::json::parse_options options;
  options.max_depth = 256;
  return options;
}

bool wantsStatusDump(const std::vector<std::string>& fields) {
  for (const auto& field : fields)
    if (field.starts_with(kStatusDumpFieldPrefix)) return true;
  return false;
}

// The device's elements: a non-empty array, or nothing.
const boost::json::value* elementsOf(std::string_view mac, const StatsByMac& table) {
  const auto found = table.find(mac);
  return found == table.end() || found->second.get_array().empty() ? nullptr : &found->second;
}

std::string jsonText(const boost::json::value& value) {
  auto text = ToJson(value);
  return text ? std::move(*text) : std::string();
}

// The members of one device's record. A member replaces an earlier one of
// the same key, as assigning to an object would: a table overrides a
// system member of its name.
class StatsRecordMembers {
 public:
  // By address, so that no temporary copy of a table can slip in.
  void set(std::string_view key, const boost::json::value* value) {
    for (auto& member : members_) {
      if (member.key == key) {
        member.value = value;
        return;
      }
    }
    members_.push_back({key, value});
  }

  bool empty() const { return members_.empty(); }

  // Every record is written with its keys, and those of the objects it
  // holds, in order. `out` is the caller's buffer: kept from one record to
  // the next, it grows once instead of once per record.
  Expected<void> writeTo(std::string& out) {
    std::sort(members_.begin(), members_.end(), [](const member& a, const member& b) { return a.key < b.key; });
    out = '{';
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (i != 0) out += ',';
      AppendJsonString(out, members_[i].key);
      out += ':';
      if (auto written = AppendJson(out, *members_[i].value, {.sortKeys = true}); !written) return written;
    }
    out += '}';
    return {};
  }

 private:
  struct member {
    std::string_view key;
    const boost::json::value* value;
  };
  std::vector<member> members_;
};

// The status report members a record carries, under these keys; a member
// the report lacks is null.
struct StatusDumpField {
  std::string_view recordKey;
  std::string_view reportMember;
};
constexpr StatusDumpField kStatusDumpFields[] = {{"status_dump.vantrelVersion", "vantrelVersion"},
                                                 {"status_dump.firmwareVersion", "firmwareVersion"},
                                                 {"status_dump.ipv6Address", "ipv6Address"},
                                                 {"status_dump.version", "version"}};

// The tables of one call, filed by MAC; a table not asked for, or that
// could not be had, is empty.
struct FiledStats {
  StatsByMac system, links, radios, ethernet, meanLinks;
  std::optional<boost::json::object> statusReports;
};

// What the tables hold for one device, without its type and MAC; nothing
// when no table knows the device.
StatsRecordMembers deviceMembers(std::string_view mac, const FiledStats& filed, bool debug) {
  static const boost::json::value noValue;
  StatsRecordMembers record;
  if (const auto* found = getSystemStatsForMac(mac, filed.system)) {
    if (debug) log().Debugf("System stats for MAC:{}  is {}", mac, found->is_object() ? jsonText(*found) : "{}");
    if (found->is_object())
      for (const auto& member : found->get_object()) record.set(member.key(), &member.value());
  }
  if (const auto* report = getControllerStatusDumpForMac(mac, filed.statusReports)) {
    for (const auto& field : kStatusDumpFields) {
      const auto* member = report->if_contains(field.reportMember);
      record.set(field.recordKey, member ? member : &noValue);
    }
  }
  const auto setTable = [&](std::string_view key, const StatsByMac& table, std::string_view name) {
    const auto* found = getTableStatsForMac(mac, table);
    if (!found) return;
    if (debug) log().Debugf("{} stats for MAC:{}  is {}", name, mac, jsonText(*found));
    record.set(key, found);
  };
  setTable("link_stats", filed.links, "Link");
  setTable("radio_stats", filed.radios, "Radio");
  if (const auto* found = getMeanLinkStatsForMac(mac, filed.meanLinks)) {
    if (debug) log().Debugf("Mean Link stats for MAC:{}  is {}", mac, jsonText(*found));
    record.set("link_mean_stats", found);
  }
  setTable("ethernet_stats", filed.ethernet, "Ethernet");
  return record;
}

void appendKeyValue(std::string& out, std::string_view key, std::int64_t value) {
  AppendJsonString(out, key);
  out += ':';
  out += std::to_string(value);
  out += ',';
}

}  // namespace

std::string statsRequestBody(const std::vector<std::string>& macs, const std::vector<std::string>& params,
                             std::int64_t startTs, std::int64_t endTs) {
  const bool window = startTs != 0 && endTs != 0;
  std::string body = "{";
  if (window) appendKeyValue(body, "endTs", endTs);
  const auto appendList = [&body](std::string_view key, const std::vector<std::string>& texts) {
    AppendJsonString(body, key);
    body += ":[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) body += ',';
      AppendJsonString(body, texts[i]);
    }
    body += ']';
  };
  appendList("macs", macs);
  body += ',';
  appendList("params", params);
  if (window) {
    body += ',';
    appendKeyValue(body, "startTs", startTs);
    body.pop_back();
  }
  body += '}';
  return body;
}

Expected<StatsByMac> groupStatsByMac(std::string_view body, boost::json::storage_ptr storage) {
  boost::system::error_code ec;
  auto answer = boost::json::parse(body, ec, storage, controllerParseOptions());
  if (ec) return Error(ec.message());
  if (!answer.is_array()) return Error("the answer is not a JSON array");
  StatsByMac byMac;
  // A device's elements mostly come one after another: its slot is looked
  // up again only when the MAC changes.
  auto slot = byMac.end();
  for (auto& element : answer.get_array()) {
    std::string_view mac;
    if (element.is_object()) {
      const auto* member = element.get_object().if_contains("mac");
      if (member && member->is_string()) {
        mac = member->get_string();
      } else if (member && !member->is_null()) {
        continue;
      }
    } else if (!element.is_null()) {
      continue;
    }
    if (slot == byMac.end() || slot->first != mac) {
      slot = byMac.find(mac);
      if (slot == byMac.end()) slot = byMac.emplace(std::string(mac), boost::json::array(storage)).first;
    }
    slot->second.get_array().push_back(std::move(element));
  }
  return byMac;
}

std::optional<boost::json::object> statusReportsOf(std::string_view statusDump, boost::json::storage_ptr storage) {
  boost::system::error_code ec;
  auto dump = boost::json::parse(statusDump, ec, std::move(storage), controllerParseOptions());
  if (ec || !dump.is_object()) return std::nullopt;
  auto* reports = dump.get_object().if_contains("statusReports");
  if (!reports || !reports->is_object()) return std::nullopt;
  return std::move(reports->get_object());
}

const boost::json::value* getSystemStatsForMac(std::string_view mac, const StatsByMac& system) {
  const auto* elements = elementsOf(mac, system);
  return elements ? &elements->get_array().back() : nullptr;
}

const boost::json::value* getTableStatsForMac(std::string_view mac, const StatsByMac& table) {
  return elementsOf(mac, table);
}

const boost::json::value* getMeanLinkStatsForMac(std::string_view mac, const StatsByMac& meanLinks) {
  static const boost::json::value noValues;
  const auto* elements = elementsOf(mac, meanLinks);
  if (!elements) return nullptr;
  const auto& first = elements->get_array().front();
  const auto* values = first.is_object() ? first.get_object().if_contains("values") : nullptr;
  return values ? values : &noValues;
}

const boost::json::object* getControllerStatusDumpForMac(std::string_view mac,
                                                         const std::optional<boost::json::object>& reports) {
  if (!reports) return nullptr;
  const auto* entry = reports->if_contains(mac);
  return entry ? entry->if_object() : nullptr;
}

boost::asio::awaitable<Expected<std::string>> E2E::invokeStatsAPI(std::string path,
                                                                  const std::vector<std::string>& macs,
                                                                  const std::vector<std::string>& params,
                                                                  std::int64_t startTs, std::int64_t endTs) {
  auto body = statsRequestBody(macs, params, startTs, endTs);
  auto response = co_await invokeAPI(path, "GET", std::move(body));
  if (!response) {
    log().Errorf("Error while fetching stats {}", response.error());
    co_return response.error();
  }
  // The client has read the whole body by now; a failed read came back as
  // the error above.
  log().Debugf("{} Respones: {}", path, response->body);
  co_return std::move(response->body);
}

boost::asio::awaitable<Expected<StatsByMac>> E2E::getAggrStats(const AggrStatsTable& table,
                                                               const std::vector<std::string>& macs,
                                                               std::int64_t startTs, std::int64_t endTs,
                                                               boost::json::storage_ptr storage) {
  if (!table.startText.empty()) log().Debugf("{}", table.startText);
  const std::vector<std::string> noParams;
  auto body = co_await invokeStatsAPI(std::string(table.endpoint), macs, noParams, startTs, endTs);
  if (!body) co_return body.error();
  auto grouped = groupStatsByMac(*body, std::move(storage));
  if (!grouped) {
    log().Errorf("{}{}", table.parseErrorText, grouped.error());
    co_return grouped.error();
  }
  co_return grouped;
}

boost::asio::awaitable<std::optional<boost::json::object>> E2E::getStatusReports(boost::json::storage_ptr storage) {
  auto response = co_await invokeAPI("/api/v2/getCtrlStatusDump", "GET", "");
  if (!response) co_return std::nullopt;
  auto reports = statusReportsOf(response->body, std::move(storage));
  // The text of every report is worth making only for a log that keeps it.
  if (reports && logging::IsEnabled(logging::Level::debug)) log().Debugf("Status reports: {}", jsonText(*reports));
  co_return reports;
}

boost::asio::awaitable<Expected<std::vector<std::string>>> E2E::Stats(qztypes::ReqMsgStructOnDemandStats request,
                                                                      std::vector<std::string> macs,
                                                                      std::int64_t startTs, std::int64_t endTs) {
  log().Debugf("Getting stats for MAC: {}", logging::ListText(macs));
  // Every answer, its filing and the records are built in one arena that
  // goes with the call: moving values between them then copies nothing,
  // and thousands of small values are not allocated and freed one by one.
  const auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>();

  // A table that cannot be had is missing from every record of the call.
  const auto collect = [&](const AggrStatsTable& table, std::int64_t from,
                           std::int64_t to) -> boost::asio::awaitable<StatsByMac> {
    auto grouped = co_await getAggrStats(table, macs, from, to, arena);
    if (!grouped) {
      log().Errorf("{}", grouped.error());
      co_return StatsByMac();
    }
    co_return std::move(*grouped);
  };
  FiledStats filed;
  filed.system = co_await collect(kSystemStatsTable, 0, 0);
  if (request.Tables.LinksStats) filed.links = co_await collect(kLinkStatsTable, 0, 0);
  if (request.Tables.RadioStats) filed.radios = co_await collect(kRadioStatsTable, 0, 0);
  if (request.Tables.EthernetStats) filed.ethernet = co_await collect(kEthernetStatsTable, 0, 0);
  if (request.Tables.MeanLinkStats) filed.meanLinks = co_await collect(kMeanLinkStatsTable, startTs, endTs);
  if (wantsStatusDump(request.Fields)) filed.statusReports = co_await getStatusReports(arena);

  // Records are written from the tables where they lie: a value is never
  // copied into a record only to be written out once.
  const bool debug = logging::IsEnabled(logging::Level::debug);
  const boost::json::value deviceType(kStatsDeviceType, arena);
  std::vector<std::string> records;
  records.reserve(macs.size());
  std::string text;
  for (const auto& mac : macs) {
    auto record = deviceMembers(mac, filed, debug);
    if (record.empty()) continue;
    const boost::json::value macValue(mac, arena);
    record.set("eType", &deviceType);
    record.set("mac", &macValue);
    if (auto written = record.writeTo(text); !written) {
      log().Errorf("{}", written.error());
      continue;
    }
    records.push_back(text);
  }
  co_return records;
}

}  // namespace dravik::e2e

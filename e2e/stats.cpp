#include "e2e/stats.hpp"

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

const boost::json::array* elementsOf(std::string_view mac, const StatsByMac& table) {
  const auto found = table.find(mac);
  return found == table.end() || found->second.empty() ? nullptr : &found->second;
}

std::string jsonText(const boost::json::value& value) {
  auto text = ToJson(value);
  return text ? std::move(*text) : std::string();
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
    auto slot = byMac.find(mac);
    if (slot == byMac.end()) slot = byMac.emplace(std::string(mac), boost::json::array(storage)).first;
    slot->second.push_back(std::move(element));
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

std::optional<boost::json::object> getSystemStatsForMac(std::string_view mac, const StatsByMac& system) {
  const auto* elements = elementsOf(mac, system);
  if (!elements) return std::nullopt;
  // The filing left objects and nulls only; a null element has no members.
  const auto& last = elements->back();
  return last.is_object() ? boost::json::object(last.get_object(), last.storage())
                          : boost::json::object(last.storage());
}

std::optional<boost::json::array> getLinkStatsForMac(std::string_view mac, const StatsByMac& links) {
  const auto* elements = elementsOf(mac, links);
  if (!elements) return std::nullopt;
  return boost::json::array(*elements, elements->storage());
}

std::optional<boost::json::array> getRadioStatsForMac(std::string_view mac, const StatsByMac& radios) {
  return getLinkStatsForMac(mac, radios);
}

std::optional<boost::json::array> getEthernetStatsForMac(std::string_view mac, const StatsByMac& ethernet) {
  return getLinkStatsForMac(mac, ethernet);
}

std::optional<boost::json::value> getMeanLinkStatsForMac(std::string_view mac, const StatsByMac& meanLinks) {
  const auto* elements = elementsOf(mac, meanLinks);
  if (!elements) return std::nullopt;
  const auto& first = elements->front();
  const auto* values = first.is_object() ? first.get_object().if_contains("values") : nullptr;
  return values ? boost::json::value(*values, first.storage()) : boost::json::value(first.storage());
}

std::optional<boost::json::object> getControllerStatusDumpForMac(std::string_view mac,
                                                                 const std::optional<boost::json::object>& reports) {
  if (!reports) return std::nullopt;
  const auto* entry = reports->if_contains(mac);
  if (!entry || !entry->is_object()) return std::nullopt;
  boost::json::object fields(reports->storage());
  for (const auto* key : {"vantrelVersion", "firmwareVersion", "ipv6Address", "version"}) {
    const auto* member = entry->get_object().if_contains(key);
    auto& field = fields[std::string(kStatusDumpFieldPrefix) + key];
    if (member) field = *member;
  }
  return fields;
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
  const auto system = co_await collect(kSystemStatsTable, 0, 0);
  StatsByMac links, radios, ethernet, meanLinks;
  if (request.Tables.LinksStats) links = co_await collect(kLinkStatsTable, 0, 0);
  if (request.Tables.RadioStats) radios = co_await collect(kRadioStatsTable, 0, 0);
  if (request.Tables.EthernetStats) ethernet = co_await collect(kEthernetStatsTable, 0, 0);
  if (request.Tables.MeanLinkStats) meanLinks = co_await collect(kMeanLinkStatsTable, startTs, endTs);
  std::optional<boost::json::object> statusReports;
  if (wantsStatusDump(request.Fields)) statusReports = co_await getStatusReports(arena);

  const bool debug = logging::IsEnabled(logging::Level::debug);
  std::vector<std::string> records;
  for (const auto& mac : macs) {
    boost::json::object record(arena);
    if (auto found = getSystemStatsForMac(mac, system)) {
      if (debug) log().Debugf("System stats for MAC:{}  is {}", mac, jsonText(*found));
      for (auto& [key, value] : *found) record[key] = std::move(value);
    }
    if (auto found = getControllerStatusDumpForMac(mac, statusReports))
      for (auto& [key, value] : *found) record[key] = std::move(value);
    if (auto found = getLinkStatsForMac(mac, links)) {
      if (debug) log().Debugf("Link stats for MAC:{}  is {}", mac, jsonText(*found));
      record["link_stats"] = std::move(*found);
    }
    if (auto found = getRadioStatsForMac(mac, radios)) {
      if (debug) log().Debugf("Radio stats for MAC:{}  is {}", mac, jsonText(*found));
      record["radio_stats"] = std::move(*found);
    }
    if (auto found = getMeanLinkStatsForMac(mac, meanLinks)) {
      if (debug) log().Debugf("Mean Link stats for MAC:{}  is {}", mac, jsonText(*found));
      record["link_mean_stats"] = std::move(*found);
    }
    if (auto found = getEthernetStatsForMac(mac, ethernet)) {
      if (debug) log().Debugf("Ethernet stats for MAC:{}  is {}", mac, jsonText(*found));
      record["ethernet_stats"] = std::move(*found);
    }
    if (record.empty()) continue;
    record["eType"] = kStatsDeviceType;
    record["mac"] = mac;
    auto text = ToJson(record, {.sortKeys = true});
    if (!text) {
      log().Errorf("{}", text.error());
      continue;
    }
    records.push_back(std::move(*text));
  }
  co_return records;
}

}  // namespace dravik::e2e

// The description of the controller and its network that travels in the
// registration message, and the controller lookups behind it.
#include <map>
#include <system_error>

#include "common/json_text.hpp"
#include "common/small_file.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace json = boost::json;
namespace {

// The minion configuration holds an address and a gateway but no prefix length, so getIPv6Address
// fills in this one onboard.
constexpr std::uint8_t kMinionPrefixLength = 64;
// The restore procedure leaves a short report; anything larger is not one.
constexpr std::size_t kMaxLastRestoreSize = 1024 * 1024;

// Keeps the first failure of a sequence of member reads.
struct firstError {
  std::optional<Error> error;
  void operator()(Expected<void> read) {
    // The argument is evaluated before this call, so later members are still read after a failure;
    // only their errors are dropped.
    if (!read && !error) error = read.error();
  }
};

// A null document or an absent section leaves the defaults in place. An ill-typed member fails the
// whole record, and a fault in "sysParams" returns before "envParams" is looked at.
Expected<nwOverridesStruct> decodeOverrides(const json::value& value) {
  nwOverridesStruct overrides;
  if (value.is_null()) return overrides;
  if (!value.is_object()) return Error("the network overrides are not a JSON object");
  const auto& object = value.get_object();
  auto sys = ObjectMember(object, "sysParams");
  if (!sys) return sys.error();
  if (*sys) {
    auto& out = overrides.sysParams;
    firstError check;
    check(ReadMember(**sys, "ntpServers", out.ntpServers));
    check(ReadMember(**sys, "managedConfig", out.managedConfig));
    check(ReadMember(**sys, "country", out.country));
    check(ReadMember(**sys, "dnsServers", out.dnsServers));
    if (check.error) return *check.error;
  }
  auto env = ObjectMember(object, "envParams");
  if (!env) return env.error();
  if (*env) {
    auto& out = overrides.envParams;
    firstError check;
    check(ReadMember(**env, "TIMEZONE", out.timezone));
    check(ReadMember(**env, "OPENR_STATIC_PREFIX_ALLOC", out.openrStaticPrefixAlloc));
    check(ReadMember(**env, "VANTREL_L2_BRIDGE_IFACE", out.l2BridgeIface));
    if (check.error) return *check.error;
  }
  return overrides;
}

// One check runs across all three sections, so the error returned is the first in reading order. A
// single ill-typed member discards the whole record, including the sections that were read well.
Expected<controllerConfigConfigStruct> decodeControllerConfig(const json::value& value) {
  controllerConfigConfigStruct config;
  if (value.is_null()) return config;
  if (!value.is_object()) return Error("the controller configuration is not a JSON object");
  const auto& object = value.get_object();
  firstError check;
  auto flags = ObjectMember(object, "flags");
  // firstError takes an Expected<void>, so the section lookup is reduced to its error, if it has
  // one. The test below then skips a section that is ill-typed or absent.
  check(flags ? Expected<void>() : Expected<void>(flags.error()));
  if (flags && *flags) {
    check(ReadMember(**flags, "enable_centralized_prefix_alloc", config.flags.enableCentralizedPrefixAlloc));
    check(ReadMember(**flags, "enable_deterministic_prefix_alloc", config.flags.enableDeterministicPrefixAlloc));
  }
  auto bstar = ObjectMember(object, "bstarMacParams");
  check(bstar ? Expected<void>() : Expected<void>(bstar.error()));
  if (bstar && *bstar) {
    check(ReadMember(**bstar, "primary", config.bstarMacParams.primary));
    check(ReadMember(**bstar, "secondary", config.bstarMacParams.secondary));
  }
  auto prefix = ObjectMember(object, "prefixAllocParams");
  check(prefix ? Expected<void>() : Expected<void>(prefix.error()));
  if (prefix && *prefix) {
    check(ReadMember(**prefix, "seedPrefix", config.prefixAllocParams.seedPrefix));
    check(ReadMember(**prefix, "allocPrefixLen", config.prefixAllocParams.allocPrefixLen));
  }
  if (check.error) return *check.error;
  return config;
}

// Reads as much of the status dump as is well typed; the first ill-typed
// part is reported.
std::optional<Error> decodeStatusDump(const json::value& value, ctlrStatusDumpStruct& dump) {
  // The caller's `dump` is filled in place, so what was read stays there even when an error is
  // returned. A null document leaves it untouched and is no error.
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return Error("the status dump is not a JSON object");
  const auto& object = value.get_object();
  firstError check;
  check(ReadMember(object, "timeStamp", dump.timeStamp));
  check(ReadMember(object, "version", dump.version));
  check(ReadMember(object, "vantrelVersion", dump.vantrelVersion));
  auto reports = ObjectMember(object, "statusReports");
  check(reports ? Expected<void>() : Expected<void>(reports.error()));
  if (reports && *reports) {
    for (const auto& [mac, entry] : **reports) {
      // The entry is created before its type is checked, so each MAC in the dump has a report. One
      // that is null or ill-typed keeps its default fields, and reading goes on with the next.
      statusReportStruct& report = dump.statusReports[mac];
      if (entry.is_null()) continue;
      if (!entry.is_object()) {
        check(Error("a status report is not a JSON object"));
        continue;
      }
      const auto& fields = entry.get_object();
      check(ReadMember(fields, "vantrelVersion", report.vantrelVersion));
      check(ReadMember(fields, "firmwareVersion", report.firmwareVersion));
      check(ReadMember(fields, "hardwareSn", report.hardwareSn));
      check(ReadMember(fields, "ipv6Address", report.ipv6Address));
      check(ReadMember(fields, "tunnelEndpoint", report.tunnelEndpoint));
      check(ReadMember(fields, "status", report.status));
      check(ReadMember(fields, "version", report.version));
    }
  }
  return check.error;
}

// The JSON text held in `member` of a configuration answer.
template <class Record>
Expected<Record> decodeConfigText(const std::string& body, std::string_view logPrefix, std::string_view member,
                                  std::string_view missing, Expected<Record> (*decode)(const json::value&)) {
  // The answer is JSON within JSON, as in {"overrides":"{...}"}: the outer object is parsed first,
  // then the text in the member is parsed again and handed to `decode`.
  auto parsed = ParseControllerJSON(body);
  if (parsed && !parsed->is_object()) parsed = Error("the answer is not a JSON object");
  if (!parsed) {
    log().Errorf("{}", parsed.error());
    return parsed.error();
  }
  // The answer is written back to text for the debug log; if that fails, the prefix is logged
  // alone and decoding goes on.
  const auto shown = ToJson(*parsed);
  log().Debugf("{}{}", logPrefix, shown ? *shown : std::string());
  const json::value* text = parsed->get_object().if_contains(member);
  // An absent member and one that is not text give different errors. Neither is logged here;
  // GetRegistrationOptions logs what it gets back.
  if (!text) return Error(std::string(missing));
  if (!text->is_string()) return Error("value of config key should be string");
  auto inner = ParseControllerJSON(text->get_string());
  if (!inner) {
    log().Errorf("{}", inner.error());
    return inner.error();
  }
  auto record = decode(*inner);
  if (!record) log().Errorf("{}", record.error());
  return record;
}

// Adds the mesh's node, link and site counts and the node map to `result`.
void addTopologyFacts(const json::value& topology, const ctlrStatusDumpStruct& dump,
                      std::map<std::string, json::value>& result, std::map<std::string, std::string>& serials) {
  // Each part of the topology is optional: a missing or ill-typed one just leaves its count out of
  // `result`.
  const json::object* object = topology.if_object();
  if (!object) return;
  if (const auto* nodes = object->if_contains("nodes"); nodes && nodes->is_array()) {
    for (const auto& node : nodes->get_array()) {
      const json::object* fields = node.if_object();
      const json::value* mac = fields ? fields->if_contains("mac_addr") : nullptr;
      // Each MAC starts with an empty serial number, so a node without a status report still
      // appears in the node map.
      if (mac && mac->is_string()) serials.emplace(mac->get_string(), "");
    }
    // This counts every entry of the array, also those without a text MAC. With three nodes, one
    // of them lacking a MAC, the total is 3 while `serials` holds 2.
    result["total_nodes"] = nodes->get_array().size();
  }
  if (const auto* links = object->if_contains("links"); links && links->is_array())
    result["total_links"] = links->get_array().size();
  if (const auto* sites = object->if_contains("sites"); sites && sites->is_array())
    result["total_sites"] = sites->get_array().size();
  // The topology decides which nodes are listed: a report for a MAC that is not in it is ignored,
  // not added.
  for (const auto& [mac, report] : dump.statusReports) {
    if (auto node = serials.find(mac); node != serials.end()) node->second = report.hardwareSn;
  }
}

}  // namespace

// This has no error to return: a failed call gives an empty dump, and an ill-typed answer gives
// whatever could be read, with the first fault logged.
boost::asio::awaitable<ctlrStatusDumpStruct> E2E::getCtrlStatusDump() {
  ctlrStatusDumpStruct dump;
  auto response = co_await invokeAPI("/api/v2/getCtrlStatusDump", "GET", "");
  if (!response) co_return dump;
  auto parsed = ParseControllerJSON(response->body);
  std::optional<Error> error = parsed ? decodeStatusDump(*parsed, dump) : parsed.error();
  if (error) log().Errorf("{}", *error);
  co_return dump;
}

boost::asio::awaitable<Expected<nwOverridesStruct>> E2E::getNetworkOverrides() {
  auto response = co_await invokeAPI("/api/v2/getNetworkOverridesConfig", "GET", "");
  if (!response) co_return response.error();
  co_return decodeConfigText<nwOverridesStruct>(response->body, "Network Overrides ", "overrides",
                                                "Unable to fetch the network overrides", decodeOverrides);
}

boost::asio::awaitable<Expected<controllerConfigConfigStruct>> E2E::getControllerConfig() {
  auto response = co_await invokeAPI("/api/v2/getControllerConfig", "GET", "");
  if (!response) co_return response.error();
  co_return decodeConfigText<controllerConfigConfigStruct>(response->body, "Controller Config ", "config",
                                                           "Unable to fetch the controller configuration",
                                                           decodeControllerConfig);
}

boost::asio::awaitable<ipAddrStruct> E2E::getIPv6Address() {
  std::string deployment = system_->GetDeployment();
  // Lowers ASCII letters only, independent of the locale, so "OnBoard" is taken as "onboard" here.
  // The other deployment checks of the adapter compare the text exactly.
  for (char& c : deployment) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  ipAddrStruct ip;
  if (deployment == "onboard") {
    auto config = co_await getMinionConfig();
    if (config) {
      // Just these three fields are set onboard; the interface and the dynamic flag keep their
      // defaults. If the configuration cannot be had, the address stays empty.
      ip.address = config->PopParams.PopAddr;
      ip.gateway = config->PopParams.GwAddr;
      ip.suffix = kMinionPrefixLength;
    }
  } else if (deployment == "external") {
    // eth1 is preferred and eth0 is asked only when that fails. The interface name is set even if
    // neither has an address, so callers must test the address to know whether there is a result.
    auto address = system_->GetIPv6Addr("eth1");
    ip.iface = "eth1";
    if (!address) {
      address = system_->GetIPv6Addr("eth0");
      ip.iface = "eth0";
    }
    if (address) {
      ip.address = address->address;
      ip.gateway = address->gateway;
      ip.suffix = address->suffix;
      ip.dynamic = address->dynamic;
    }
  }
  co_return ip;
}

Expected<std::string> E2E::getLastRestore() {
  std::error_code ec;
  // The shared directory is writable from the host: a link planted under the
  // file's name counts as the file, so it is refused and removed, never
  // followed.
  if (std::filesystem::symlink_status(lastRestoreFile_, ec).type() == std::filesystem::file_type::not_found) {
    log().Warnf("lastRestore file does not exists");
    return Error("lastRestore file does not exists");
  }
  // The content must be read before the removal below, which happens whether or not the read
  // worked. A report is therefore handed out at most once, and an oversized or irregular file does
  // not stay behind.
  auto content = ReadSmallRegularFile(lastRestoreFile_.string(), kMaxLastRestoreSize);
  // std::filesystem::remove also returns false, with no error code, when the file is already gone,
  // so a warning needs both tests.
  if (!std::filesystem::remove(lastRestoreFile_, ec) && ec) log().Warnf("Error while removing file {}", ec.message());
  return content;
}

// Gathers the facts one after the other and leaves out what cannot be had, so a controller that
// does not answer makes the description shorter but does not fail it. "system" and "nodes" are
// present in every result.
boost::asio::awaitable<json::object> E2E::GetRegistrationOptions() {
  std::map<std::string, json::value> result;

  const std::string deployment = system_->GetDeployment();
  json::object system{{"deployment", deployment}};
  if (deployment == "external") {
    // Init creates the host channel, so before that the version is left out.
    if (dockerHost_) {
      const auto version = dockerHost_->GetHostVersion();
      system.emplace("version", json::object{{"ova", version.ova}, {"patch", version.patch}});
    }
    // Reading the report also removes it, so a later call has this key only if a new restore has
    // left another file.
    if (auto lastRestore = getLastRestore()) result["lastRestore"] = json::string(*lastRestore);
  }
  result["system"] = std::move(system);

  if (auto overrides = co_await getNetworkOverrides())
    result["getNetworkOverridesConfig"] = nwOverridesConfigJson(*overrides);
  else
    log().Errorf("Error while fetching network overrides {}", overrides.error());

  if (auto config = co_await getControllerConfig())
    result["getControllerConfig"] = controllerConfigJson(*config);
  else
    log().Errorf("Error while fetching e2e controller configuration {}", config.error());

  // Init fills the device description onboard only, and an empty MAC stands for not having one.
  // The model is sent together with the MAC or not at all.
  if (!deviceInfo_.Mac.empty()) {
    result["mac"] = json::string(deviceInfo_.Mac);
    result["model"] = json::string(deviceInfo_.Model);
  }

  if (const auto ipv6 = co_await getIPv6Address(); !ipv6.address.empty()) result["network"] = networkJson(ipv6);

  const auto dump = co_await getCtrlStatusDump();
  const auto topology = co_await getTopology();
  std::map<std::string, std::string> serials;
  // Without a topology the counts are left out and `serials` stays empty, even if the status dump
  // held serial numbers.
  if (topology) addTopologyFacts(*topology, dump, result, serials);
  json::object nodes;
  nodes.reserve(serials.size());
  for (const auto& [mac, serial] : serials) nodes.emplace(mac, json::object{{"serialNo", serial}});
  // The node map is set even when empty, each MAC leading to an object such as {"serialNo":"A1"}.
  result["nodes"] = std::move(nodes);

  // Copying from the sorted map gives the members of the message a fixed order by key, whatever
  // the order in which they were gathered.
  json::object options;
  options.reserve(result.size());
  for (auto& [key, value] : result) options.emplace(key, std::move(value));
  co_return options;
}

}  // namespace dravik::e2e

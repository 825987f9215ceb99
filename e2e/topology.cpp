/*
 * Turns the network overrides, the controller configuration and the host's IPv6 address into the
 * JSON objects that are sent on. The three builders differ in how they show an unset value: the
 * overrides leave its key out, the controller configuration writes null, and the address leaves
 * out empty texts and a zero suffix. Small helpers carry these conventions, and no state is kept
 * between calls.
 */
#include "e2e/topology.hpp"

namespace dravik::e2e {
namespace json = boost::json;
namespace {

json::value textOrNull(const std::optional<std::string>& text) {
  if (text) return json::string(*text);
  return nullptr;
}

// Map keys in sorted order, as every map is written.
json::object textMap(const std::map<std::string, std::string>& texts) {
  json::object object;
  for (const auto& [key, value] : texts) object.emplace(key, value);
  return object;
}

// Only an unset text is left out; one that is set but empty is written as "". putIfNotEmpty drops
// that one too.
void putIfPresent(json::object& object, std::string_view key, const std::optional<std::string>& text) {
  if (text) object.emplace(key, *text);
}

void putIfNotEmpty(json::object& object, std::string_view key, const std::string& text) {
  if (!text.empty()) object.emplace(key, text);
}

}  // namespace

// A server map that is set but empty is written as {}, which differs from an unset one, whose key
// is missing.
json::object nwOverridesConfigJson(const nwOverridesStruct& overrides) {
  const auto& sys = overrides.sysParams;
  json::object sysParams;
  if (sys.ntpServers) sysParams.emplace("ntpServers", textMap(*sys.ntpServers));
  if (sys.managedConfig) sysParams.emplace("managedConfig", *sys.managedConfig);
  putIfPresent(sysParams, "country", sys.country);
  if (sys.dnsServers) sysParams.emplace("dnsServers", textMap(*sys.dnsServers));

  const auto& env = overrides.envParams;
  json::object envParams;
  putIfPresent(envParams, "TIMEZONE", env.timezone);
  putIfPresent(envParams, "OPENR_STATIC_PREFIX_ALLOC", env.openrStaticPrefixAlloc);
  putIfPresent(envParams, "VANTREL_L2_BRIDGE_IFACE", env.l2BridgeIface);

  // Both groups are written even when nothing is set, giving {"overrides": {"sysParams": {},
  // "envParams": {}}}.
  return {{"overrides", {{"sysParams", std::move(sysParams)}, {"envParams", std::move(envParams)}}}};
}

// Every key is present whatever is set, so a reader can count on the full shape and finds null for
// unset values.
json::object controllerConfigJson(const controllerConfigConfigStruct& config) {
  json::value allocPrefixLen = nullptr;
  if (config.prefixAllocParams.allocPrefixLen) allocPrefixLen = *config.prefixAllocParams.allocPrefixLen;
  return {{"config",
           {
               {"flags",
                {
                    {"enable_centralized_prefix_alloc", textOrNull(config.flags.enableCentralizedPrefixAlloc)},
                    {"enable_deterministic_prefix_alloc", textOrNull(config.flags.enableDeterministicPrefixAlloc)},
                }},
               {"bstarMacParams",
                {
                    {"primary", textOrNull(config.bstarMacParams.primary)},
                    {"secondary", textOrNull(config.bstarMacParams.secondary)},
                }},
               {"prefixAllocParams",
                {
                    {"seedPrefix", textOrNull(config.prefixAllocParams.seedPrefix)},
                    {"allocPrefixLen", std::move(allocPrefixLen)},
                }},
           }}};
}

json::object networkJson(const ipAddrStruct& ipv6) {
  json::object address;
  putIfNotEmpty(address, "gateway", ipv6.gateway);
  putIfNotEmpty(address, "address", ipv6.address);
  // Zero counts as unset, so a /64 address writes 64 and a zero suffix writes no key. With nothing
  // set the result is {"ipv6": {}}.
  if (ipv6.suffix != 0) address.emplace("suffix", ipv6.suffix);
  putIfNotEmpty(address, "iface", ipv6.iface);
  putIfNotEmpty(address, "dynamic", ipv6.dynamic);
  return {{"ipv6", std::move(address)}};
}

}  // namespace dravik::e2e

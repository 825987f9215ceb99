// Records of the controller's network description: what the registration
// reads from the controller and what it hands to the management server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace dravik::e2e {

// Members of the network overrides are written only when the controller's
// text holds them (even empty or false).
struct nwOverridesSysParamsStruct {
  std::optional<std::map<std::string, std::string>> ntpServers;
  std::optional<bool> managedConfig;
  std::optional<std::string> country;
  std::optional<std::map<std::string, std::string>> dnsServers;
};

struct nwOverridesConfigEnvParamsStruct {
  std::optional<std::string> timezone;                // "TIMEZONE"
  std::optional<std::string> openrStaticPrefixAlloc;  // "OPENR_STATIC_PREFIX_ALLOC"
  std::optional<std::string> l2BridgeIface;           // "VANTREL_L2_BRIDGE_IFACE"
};

struct nwOverridesStruct {
  nwOverridesSysParamsStruct sysParams;
  nwOverridesConfigEnvParamsStruct envParams;
};

// Members of the controller configuration are always written, as null when
// the controller's text lacks them.
struct controllerConfigFlagsStruct {
  std::optional<std::string> enableCentralizedPrefixAlloc;    // "enable_centralized_prefix_alloc"
  std::optional<std::string> enableDeterministicPrefixAlloc;  // "enable_deterministic_prefix_alloc"
};

struct controllerBStarMacParams {
  std::optional<std::string> primary;
  std::optional<std::string> secondary;
};

struct controllerConfigPrefixAlloc {
  std::optional<std::string> seedPrefix;
  std::optional<std::int64_t> allocPrefixLen;
};

struct controllerConfigConfigStruct {
  controllerConfigFlagsStruct flags;
  controllerBStarMacParams bstarMacParams;
  controllerConfigPrefixAlloc prefixAllocParams;
};

struct statusReportStruct {
  std::string vantrelVersion;
  std::string firmwareVersion;
  std::string hardwareSn;
  std::string ipv6Address;
  std::optional<std::string> tunnelEndpoint;
  std::int64_t status = 0;
  std::string version;
};

struct ctlrStatusDumpStruct {
  std::int64_t timeStamp = 0;
  std::map<std::string, statusReportStruct> statusReports;  // by node MAC
  std::string version;
  std::string vantrelVersion;
};

// Every member is left out of the written form when empty.
struct ipAddrStruct {
  std::string gateway;
  std::string address;
  std::uint8_t suffix = 0;
  std::string iface;
  std::string dynamic;
};

// {"overrides": {...}} with members in field order.
boost::json::object nwOverridesConfigJson(const nwOverridesStruct& overrides);
// {"config": {...}} with members in field order.
boost::json::object controllerConfigJson(const controllerConfigConfigStruct& config);
// {"ipv6": {...}}: the network record with its IPv6 address only.
boost::json::object networkJson(const ipAddrStruct& ipv6);

}  // namespace dravik::e2e

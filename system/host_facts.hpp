// The host facts file: a JSON document the host's own tooling writes and the
// agent only reads, afresh on every query.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dravik::system {

inline constexpr std::string_view kSystemInfoFile = "/opt/vantrel/zarvix60/agent/env/system.json";

struct ipAddrStruct {
  std::string address;
  std::string gateway;
  std::uint8_t suffix = 0;  // prefix length
  std::string dynamic;      // an address obtained dynamically, when there is one
};

struct ifaceStruct {
  ipAddrStruct ipv4;
  ipAddrStruct ipv6;
};

struct networkStruct {
  std::optional<ifaceStruct> eth0;
  std::optional<ifaceStruct> eth1;
};

struct hostVersion {
  std::string patch;
  std::string ova;
};

struct systemInfoStruct {
  networkStruct network;
  std::map<std::string, std::string> dockerGwbridge;  // "ip" is the host's address on the bridge
  std::optional<hostVersion> version;
};

// Decodes the file's text. Unknown members are ignored, missing ones (and
// null) left empty; a member of the wrong type is an error.
Expected<systemInfoStruct> parseSystemInfo(std::string_view text);

// Reads and decodes the file at `path`.
Expected<systemInfoStruct> readSystemInfo(const std::filesystem::path& path);

}  // namespace dravik::system

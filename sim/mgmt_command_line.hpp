// The mgmtsim program's command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dravik::sim {

struct MgmtCommandLine {
  std::uint16_t port = 8443;
  std::string tlsCertFile;  // with tlsKeyFile: TLS beside plain HTTP
  std::string tlsKeyFile;
  std::string scenario = "demo";  // "demo" or "none"
  std::string accountId = "demo-account";
  bool help = false;
};

Expected<MgmtCommandLine> ParseMgmtCommandLine(const std::vector<std::string_view>& args);
std::string MgmtUsage();

}  // namespace dravik::sim

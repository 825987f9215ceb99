// The host's clock and the controller's IPv6 address, as the management
// server shows them.
#include <ctime>

#include "common/json_text.hpp"
#include "common/unix_time.hpp"
#include "e2e/e2e.hpp"
#include "e2e/topology.hpp"

namespace dravik::e2e {

boost::asio::awaitable<Expected<std::string>> E2E::handleSystemInfo(std::string, std::string) {
  const ipAddrStruct ipv6 = co_await getIPv6Address();
  // The clock is read once, after the address lookup has finished, so the epoch, zone and offset
  // all describe the same second.
  const std::int64_t now = UnixSeconds();
  const auto clock = static_cast<std::time_t>(now);
  std::tm local{};
  ::localtime_r(&clock, &local);
  // The offset is in seconds east of UTC with daylight saving included: a host at UTC+1 gives
  // 3600, one at UTC-5 gives -18000.
  boost::json::object timeStruct{
      {"epoch", now},
      {"tz", local.tm_zone ? local.tm_zone : ""},
      {"tzoffset", static_cast<std::int64_t>(local.tm_gmtoff)},
  };
  boost::json::object systemStruct{
      {"network", networkJson(ipv6)},
      {"time", std::move(timeStruct)},
  };
  auto text = ToJson(systemStruct);
  if (!text) co_return text.error();
  co_return std::move(*text);
}

}  // namespace dravik::e2e

/*
 * Answers address questions from the host facts file and hands deployment, version and command
 * calls on to free functions. Each address query reads the file again through getSystemInfo, so
 * nothing is cached between calls; ifaceRecord picks the interface, and the two getters copy its
 * IPv4 or IPv6 part out.
 */
#include "system/system.hpp"

#include <algorithm>
#include <utility>

#include "logging/logger.hpp"
#include "system/build_settings.hpp"
#include "system/exec_command.hpp"

namespace dravik::system {
namespace {

std::string lowerCase(std::string text) {
  // Maps A to Z only, whatever the locale; other bytes pass unchanged, so ETH0 becomes eth0.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

}  // namespace

System::System(std::filesystem::path systemInfoFile) : systemInfoFile_(std::move(systemInfoFile)) {}

std::string System::GetDeployment() const { return Deployment(); }

std::string System::GetVersion() const { return Version(); }

boost::asio::awaitable<Expected<std::string>> System::ExecCommand(std::vector<std::string> command,
                                                                  std::chrono::seconds timeout) {
  // The qualified name picks the free function; unqualified, it would find this member and call
  // itself.
  return system::ExecCommand(std::move(command), timeout);
}

Expected<systemInfoStruct> System::getSystemInfo() const {
  auto info = readSystemInfo(systemInfoFile_);
  if (!info) logging::GetLogger("system").Errorf("{}", info.error());
  return info;
}

Expected<ifaceStruct> System::ifaceRecord(const std::string& iface) const {
  const auto info = getSystemInfo();
  if (!info) return info.error();
  const std::string name = lowerCase(iface);
  // Stays null for a name that is not supported; a pointer to an empty optional is a known
  // interface the facts lack. It points into info, so the record is returned as a copy.
  const std::optional<ifaceStruct>* record = nullptr;
  if (name == "eth0") record = &info->network.eth0;
  if (name == "eth1") record = &info->network.eth1;
  if (!record) return Errorf("iface {} is not supported", iface);
  if (!*record) return Errorf("iface {} is not present", iface);
  return **record;
}

Expected<e2e::IPv4Addr> System::GetIPv4Addr(const std::string& iface) const {
  const auto record = ifaceRecord(iface);
  if (!record) return record.error();
  const auto& ipv4 = record->ipv4;
  return e2e::IPv4Addr{ipv4.address, ipv4.gateway, ipv4.suffix};
}

Expected<e2e::IPv6Addr> System::GetIPv6Addr(const std::string& iface) const {
  const auto record = ifaceRecord(iface);
  if (!record) return record.error();
  const auto& ipv6 = record->ipv6;
  return e2e::IPv6Addr{ipv6.address, ipv6.gateway, ipv6.suffix, ipv6.dynamic};
}

}  // namespace dravik::system

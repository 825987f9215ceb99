/*
 * Answers who the device is and where it is managed, and sets its clock, depending on the
 * deployment. Onboard, the facts come from local API calls whose bodies pass through parseAnswer
 * and then a Decode function. GetSerialNo and GetMAC share the record cached in deviceInfo_
 * through deviceInfoMember, while GetMgmtAddress fetches its configuration on each call. On the
 * external deployment the management addresses are read from the eth0 interface.
 */
#include "e2e/identity.hpp"

#include <chrono>

#include <boost/json/parse.hpp>

#include "common/qzerrors/not_implemented.hpp"
#include "e2e/e2e.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

namespace json = boost::json;

constexpr std::chrono::seconds kDateTimeout{5};

Expected<json::value> parseAnswer(const std::string& body) {
  json::parse_options options;
  // Boost.JSON allows 32 nested levels by default; this raises the limit, and deeper input is
  // still a parse error. With the error code overload, malformed text comes back as an Error
  // instead of an exception.
  options.max_depth = 256;
  boost::system::error_code ec;
  auto value = json::parse(body, ec, {}, options);
  if (ec) return Error(ec.message());
  return value;
}

// A text member of `object`; null or absent leave `into` empty, as in any
// lenient reading, but a member of another type is a malformed answer.
Expected<void> readText(const json::object& object, std::string_view key, std::string& into, std::string_view record) {
  const auto* member = object.if_contains(key);
  if (!member || member->is_null()) return {};
  if (!member->is_string()) return Errorf("{}: member \"{}\" is not a text", record, key);
  into = std::string(member->get_string());
  return {};
}

// The object at `key`; nullptr when absent or null.
Expected<const json::object*> readObject(const json::object& object, std::string_view key, std::string_view record) {
  // Callers have to tell three results apart: an error for a wrong type, a null pointer for
  // nothing there, and a pointer to the object. The pointer refers into the parsed value, so that
  // value must outlive it.
  const auto* member = object.if_contains(key);
  if (!member || member->is_null()) return static_cast<const json::object*>(nullptr);
  if (!member->is_object()) return Errorf("{}: member \"{}\" is not an object", record, key);
  return &member->get_object();
}

Expected<const json::object*> topObject(const json::value& value, std::string_view record) {
  // An answer of null is not an error: the Decode functions then return a record with empty
  // members.
  if (value.is_null()) return static_cast<const json::object*>(nullptr);
  if (!value.is_object()) return Errorf("{}: the answer is not a JSON object", record);
  return &value.get_object();
}

}  // namespace

Expected<deviceInfo> DecodeDeviceInfo(const json::value& value) {
  constexpr std::string_view kRecord = "deviceInfo";
  deviceInfo info;
  auto object = topObject(value, kRecord);
  if (!object) return object.error();
  if (!*object) return info;
  // Each row ties a JSON key to the field it fills, so another text member needs a row here.
  // FormatRecord lists the fields separately and has to be extended by hand. The first member of a
  // wrong type ends the loop, and the partly filled record is dropped.
  const std::pair<std::string_view, std::string deviceInfo::*> members[] = {
      {"type", &deviceInfo::Type}, {"name", &deviceInfo::Name},   {"mac", &deviceInfo::Mac},
      {"msn", &deviceInfo::Msn},   {"model", &deviceInfo::Model},
  };
  for (const auto& [key, member] : members)
    if (auto read = readText(**object, key, info.*member, kRecord); !read) return read.error();
  return info;
}

// Both groups are optional and read independently. For {"popParams":{"POP_ADDR":"a"}} the result
// has PopAddr "a", while GwAddr and MgmtIPv4Addr stay empty. A group or member of the wrong type
// fails the whole record.
Expected<minionConfigStruct> DecodeMinionConfig(const json::value& value) {
  constexpr std::string_view kRecord = "minionConfigStruct";
  minionConfigStruct config;
  auto object = topObject(value, kRecord);
  if (!object) return object.error();
  if (!*object) return config;
  auto pop = readObject(**object, "popParams", kRecord);
  if (!pop) return pop.error();
  if (*pop) {
    if (auto read = readText(**pop, "POP_ADDR", config.PopParams.PopAddr, kRecord); !read) return read.error();
    if (auto read = readText(**pop, "GW_ADDR", config.PopParams.GwAddr, kRecord); !read) return read.error();
  }
  auto env = readObject(**object, "envParams", kRecord);
  if (!env) return env.error();
  if (*env) {
    if (auto read = readText(**env, "VANTREL_MGMT_IPV4_ADDR", config.EnvParams.MgmtIPv4Addr, kRecord); !read)
      return read.error();
  }
  return config;
}

std::string FormatRecord(const deviceInfo& info) {
  // Doubled braces are how fmt writes a literal brace; the single pairs take the arguments in
  // order.
  return fmt::format("{{Type:{} Name:{} Mac:{} Msn:{} Model:{}}}", info.Type, info.Name, info.Mac, info.Msn,
                     info.Model);
}

std::string FormatRecord(const minionConfigStruct& config) {
  return fmt::format("{{PopParams:{{PopAddr:{} GwAddr:{}}} EnvParams:{{MgmtIPv4Addr:{}}}}}", config.PopParams.PopAddr,
                     config.PopParams.GwAddr, config.EnvParams.MgmtIPv4Addr);
}

boost::asio::awaitable<Expected<deviceInfo>> E2E::getDeviceInfo() {
  if (system_->GetDeployment() != "onboard") {
    auto error = Errorf("Function only supported on {}", "onboard");
    log().Errorf("{}", error);
    co_return error;
  }
  auto response = co_await invokeAPI("/local/getDeviceInfo", "POST", "{}");
  if (!response) co_return response.error();
  auto value = parseAnswer(response->body);
  if (!value) co_return value.error();
  co_return DecodeDeviceInfo(*value);
}

boost::asio::awaitable<Expected<minionConfigStruct>> E2E::getMinionConfig() {
  if (system_->GetDeployment() != "onboard") {
    auto error = Errorf("Function only supported on {}", "onboard");
    log().Errorf("{}", error);
    co_return error;
  }
  auto response = co_await invokeAPI("/local/minionConfigGet", "POST", "{}");
  if (!response) co_return response.error();
  auto value = parseAnswer(response->body);
  if (!value) co_return value.error();
  co_return DecodeMinionConfig(*value);
}

// The pointer to member selects which field of the cached record is returned, so one function
// serves all its callers. The deployment is checked here before the cache, and a mismatch is
// reported as not implemented, unlike the plain error of getDeviceInfo.
boost::asio::awaitable<Expected<std::string>> E2E::deviceInfoMember(std::string deviceInfo::*member) {
  if (system_->GetDeployment() != "onboard") {
    auto error = qzerrors::ErrNotImplemented(fmt::format("Function only supported on {}", "onboard"));
    log().Warnf("{}", error);
    co_return error;
  }
  // The requested field itself decides whether to fetch, and a fetch replaces the whole record. If
  // the device reported a MAC but no serial number, GetMAC is served from the cache while
  // GetSerialNo asks again on each call and returns an empty text without an error.
  if ((deviceInfo_.*member).empty()) {
    auto fetched = co_await getDeviceInfo();
    if (!fetched) co_return fetched.error();
    deviceInfo_ = std::move(*fetched);
  }
  co_return deviceInfo_.*member;
}

boost::asio::awaitable<Expected<std::string>> E2E::GetSerialNo() {
  auto serialNo = co_await deviceInfoMember(&deviceInfo::Msn);
  if (serialNo) log().Infof("onboard e2e getDeviceInfo API {}", FormatRecord(deviceInfo_));
  co_return serialNo;
}

boost::asio::awaitable<Expected<std::string>> E2E::GetMAC() { co_return co_await deviceInfoMember(&deviceInfo::Mac); }

// A deployment that is neither onboard nor external gets an empty address and no error, so success
// alone does not mean that an address is known.
boost::asio::awaitable<Expected<agent::MgmtAddress>> E2E::GetMgmtAddress() {
  const std::string deployment = system_->GetDeployment();
  if (deployment == "onboard") {
    auto config = co_await getMinionConfig();
    if (!config) {
      log().Errorf("Error while getting minion config {}", config.error());
      co_return config.error();
    }
    log().Infof("onboard e2e minionConfigGet API {}", FormatRecord(*config));
    co_return agent::MgmtAddress{config->EnvParams.MgmtIPv4Addr, config->PopParams.PopAddr};
  }
  if (deployment == "external") {
    // The IPv4 address is required here: without it the call fails before IPv6 is looked up.
    auto ipv4 = system_->GetIPv4Addr("eth0");
    if (!ipv4) co_return ipv4.error();
    agent::MgmtAddress address{ipv4->address, ""};
    // The IPv6 address is announced only when the host has one.
    if (auto ipv6 = system_->GetIPv6Addr("eth0")) address.ipv6 = ipv6->address;
    co_return address;
  }
  co_return agent::MgmtAddress{};
}

// The overrides are read before the clock is touched. If they cannot be read, the time stays as it
// is, because it is then unknown whether NTP servers are configured.
boost::asio::awaitable<Expected<void>> E2E::SetSystemTime(std::int64_t epoch) {
  if (system_->GetDeployment() != "onboard")
    co_return qzerrors::ErrNotImplemented("SetSystemTime method is not implemented");
  auto overrides = co_await getNetworkOverrides();
  if (!overrides) co_return overrides.error();
  // Configured NTP servers own the clock.
  if (const auto& ntp = overrides->sysParams.ntpServers; ntp && !ntp->empty())
    co_return qzerrors::ErrNotImplemented("NTP Server already set");
  // The "@" makes date read the number as seconds since the Unix epoch, independent of the host's
  // time zone: 86400 becomes "@86400", exactly one day after the epoch.
  std::vector<std::string> command{"date", "-s", "@" + std::to_string(epoch)};
  auto ran = co_await system_->ExecCommand(std::move(command), kDateTimeout);
  if (!ran) {
    log().Errorf("Error while setting system time, {}", ran.error());
    co_return ran.error();
  }
  co_return Expected<void>();
}

}  // namespace dravik::e2e

#include "agent/registration_message.hpp"

#include "common/json_text.hpp"

namespace dravik::agent {
namespace {

constexpr std::uint16_t kMsgTypeRegistration = 100;

}  // namespace

Expected<std::string> buildRegistrationMessage(const registrationFacts& facts) {
  // Members are emplaced in key order and written in insertion order: a
  // sorted writer would also reorder the options, whose records keep their
  // field order.
  boost::json::object message;
  message.emplace("activeSwVersion", facts.activeSwVersion);
  message.emplace("daVersion", facts.daVersion);
  message.emplace("inActiveSwVersion", "");
  if (!facts.ipAddress.empty()) message.emplace("ipAddress", facts.ipAddress);
  if (!facts.ipv6Address.empty()) message.emplace("ipv6Address", facts.ipv6Address);
  message.emplace("mode", facts.mode);
  message.emplace("msgType", kMsgTypeRegistration);
  message.emplace("opts", boost::json::object{{facts.mode, facts.options}});
  message.emplace("serialNo", facts.serialNo);
  message.emplace("type", facts.type);
  return ToJson(message);
}

}  // namespace dravik::agent

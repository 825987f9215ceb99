// Management message types, in both directions.
#pragma once

#include <cstdint>

namespace dravik::agent {

enum MsgType : std::uint16_t {
  kPeriodicStatsRequest = 103,
  kOnDemandStatsRequest = 104,
  kAccountAssignment = 108,
  kNodeTechDumpRequest = 113,
  kIgnoredRequest = 114,
  kReconnectInterval = 117,
  kBulkAPIRequest = 150,
  kRPCCall = 151,
  kServerTime = 400,
  kRegistrationRefused = 700,
};

// A reply carries its request's type plus one of these.
inline constexpr std::uint16_t kReplySuccessOffset = 300;
inline constexpr std::uint16_t kReplyFailureOffset = 600;

}  // namespace dravik::agent

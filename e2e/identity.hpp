// The controller device's description and the part of the minion
// configuration the adapter reads, as the API service answers them.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace dravik::e2e {

struct deviceInfo {
  std::string Type;
  std::string Name;
  std::string Mac;
  std::string Msn;
  std::string Model;
};

struct minionConfigStruct {
  struct popParams {
    std::string PopAddr;
    std::string GwAddr;
  };
  struct envParams {
    std::string MgmtIPv4Addr;
  };
  popParams PopParams;
  envParams EnvParams;
};

// Lenient decoding: unknown members are ignored, absent or null ones stay
// empty; a member of another type makes the answer malformed.
Expected<deviceInfo> DecodeDeviceInfo(const boost::json::value& value);
Expected<minionConfigStruct> DecodeMinionConfig(const boost::json::value& value);

// Field names and values in braces, as the log lines show records.
std::string FormatRecord(const deviceInfo& info);
std::string FormatRecord(const minionConfigStruct& config);

}  // namespace dravik::e2e

// The envelope of every management message, in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dravik::agent {

// The target device of a node tech dump.
struct respDeviceStruct {
  std::string deviceName;
  std::string mac;
};

// Members are written in this order; all but "msgType" are left out when
// they hold their zero value. Raw members keep the JSON text as received.
struct respStruct {
  std::uint16_t MsgType = 0;
  std::optional<std::string> Msg;          // "data", raw JSON
  std::optional<std::string> Stats;        // "stats", raw JSON
  std::string AccountID;                   // "accountId"
  std::int64_t QzsTime = 0;                // "qzsTime"
  std::vector<std::string> MACs;           // "macs"
  std::uint16_t Interval = 0;              // "interval"
  std::int64_t ETime = 0;                  // "eTime"
  std::string FileName;                    // "filename"
  std::string ContentType;                 // "contentType"
  std::string URL;                         // "url"
  std::int64_t TimeStamp = 0;              // "ts"
  std::string Message;                     // "message"
  std::string ErrCode;                     // "code"
  std::optional<respDeviceStruct> Device;  // "device"
};

// Decodes one received message; members it does not know are ignored.
Expected<respStruct> DecodeRespStruct(std::string_view text);
// Fails only when a raw member is not valid JSON.
Expected<std::string> EncodeRespStruct(const respStruct& message);

}  // namespace dravik::agent

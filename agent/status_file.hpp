// The record in "status.json", through which other programs on the device
// follow the agent's connection state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dravik::agent {

struct stateErrorStruct {
  std::string message;
};

struct agentStatusStruct {
  std::int64_t code = 0;  // owned by other programs; carried over, never set here
  std::string status;
  std::string message;
  std::optional<stateErrorStruct> error;
  std::string ts;
};

// Fills `record` from `text` as far as the text allows: members of the wrong
// type are skipped and reported, text that is not a JSON object fills nothing.
Expected<void> decodeStatus(std::string_view text, agentStatusStruct& record);

// One compact JSON object, members in field order, no line end.
std::string encodeStatus(const agentStatusStruct& record);

}  // namespace dravik::agent

// The error of a connection step: a status code and a message.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace dravik::agent {

inline constexpr std::int16_t kCodeMoved = 301;
inline constexpr std::int16_t kCodeInvalidConfiguration = 400;
inline constexpr std::int16_t kCodeTooManyRequests = 429;
inline constexpr std::int16_t kCodeInternalError = 500;
inline constexpr std::int16_t kCodeConnectionError = 502;

// The message is the code's name and "..." when the code has one, then the
// detail: newAgtError(400, "Error while fetching serialNo") reads
// "Invalid Configuration...Error while fetching serialNo".
Error newAgtError(std::int16_t code, std::string_view detail);

}  // namespace dravik::agent

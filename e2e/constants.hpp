#pragma once

#include <string_view>

namespace dravik::e2e {

inline constexpr std::string_view kMode = "e2e";

// Where the API service listens when nothing is configured.
inline constexpr std::string_view kOnboardAPIServiceURL = "http://[::1]:8080/internal";
inline constexpr std::string_view kOnboardStreamingAPIURL = "http://[::1]:8080";
inline constexpr std::string_view kExternalAPIServiceURL = "http://api_service:8080";

}  // namespace dravik::e2e

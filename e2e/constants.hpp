#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace dravik::e2e {

inline constexpr std::string_view kMode = "e2e";

// Where the API service listens when nothing is configured.
inline constexpr std::string_view kOnboardAPIServiceURL = "http://[::1]:8080/internal";
inline constexpr std::string_view kOnboardStreamingAPIURL = "http://[::1]:8080";
inline constexpr std::string_view kExternalAPIServiceURL = "http://api_service:8080";

// The auxiliary container services of the external deployment, reached under
// "/nano/<name>/"; the configuration may replace these and add others.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> nanoServiceDefaults{{
    {"defaultRoutesService", "http://default_routes_service:8080"},
    {"networkTestService", "http://network_test:8080"},
    {"prometheusService", "http://prometheus:9090"},
    {"scanService", "http://scan_service:8080"},
}};

// Left by the host's restore procedure (container deployment); reported in
// one registration and then deleted.
inline constexpr std::string_view kLastRestoreFile = "/shared/host/tmp/lastRestore";

}  // namespace dravik::e2e

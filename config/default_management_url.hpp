// The management server an agent turns to when its configuration names none.
// The TLS setup recognises the cloud service by this URL's host name, so this
// is the only place the URL is spelled out.
#pragma once

#include <string_view>

namespace dravik::config {

inline constexpr std::string_view kDefaultManagementURL = "https://cloud.orbistra-mgmt.net";

}  // namespace dravik::config

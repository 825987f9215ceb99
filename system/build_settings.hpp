// The two settings fixed when the agent is built: deployment and version.
#pragma once

#include <string>
#include <string_view>

namespace dravik::system {

// "onboard" or "external"; callers compare it exactly.
std::string Deployment();
std::string Version();

// The rules for a setting the build left empty, apart from the build so they
// can be checked without building again.
std::string deploymentOrDefault(std::string_view setting);
std::string versionOrDefault(std::string_view setting);

}  // namespace dravik::system

// The settings fixed when the agent is built: deployment, version and where
// the onboard host's programs are.
#pragma once

#include <string>
#include <string_view>

#include "system/host_programs.hpp"

namespace dravik::system {

// "onboard" or "external"; callers compare it exactly.
std::string Deployment();
std::string Version();
// The standard host program locations with the build's changes.
hostProgramsSettings HostPrograms();

// The rules for a setting the build left empty, apart from the build so they
// can be checked without building again.
std::string deploymentOrDefault(std::string_view setting);
std::string versionOrDefault(std::string_view setting);
hostProgramsSettings hostProgramsWith(std::string_view onboardProgramDir, std::string_view privilegePrefix);

}  // namespace dravik::system

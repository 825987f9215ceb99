/*
 * Turns the build's macros into run-time settings: each getter passes its macro to a helper that
 * puts a default in place of an empty text. The #error checks catch only an undefined macro, so
 * one defined as empty gets this far.
 */
#include "system/build_settings.hpp"

// Given by the build (CMake cache variables of the same names).
#ifndef DRAVIK_DEPLOYMENT
#error "DRAVIK_DEPLOYMENT must be defined by the build"
#endif
#ifndef DRAVIK_VERSION
#error "DRAVIK_VERSION must be defined by the build"
#endif
#if !defined(DRAVIK_ONBOARD_PROGRAM_DIR) || !defined(DRAVIK_PRIVILEGE_PREFIX)
#error "DRAVIK_ONBOARD_PROGRAM_DIR and DRAVIK_PRIVILEGE_PREFIX must be defined by the build"
#endif

namespace dravik::system {

std::string deploymentOrDefault(std::string_view setting) {
  return setting.empty() ? "external" : std::string(setting);
}

std::string versionOrDefault(std::string_view setting) { return setting.empty() ? "dev" : std::string(setting); }

hostProgramsSettings hostProgramsWith(std::string_view onboardProgramDir, std::string_view privilegePrefix) {
  hostProgramsSettings settings;
  // An empty text keeps the struct's own default, "/usr/sbin" here and "sudo" below, so an empty
  // prefix does not turn the prefix off.
  if (!onboardProgramDir.empty()) settings.onboardProgramDir = onboardProgramDir;
  if (!privilegePrefix.empty()) settings.privilegePrefix = privilegePrefix;
  return settings;
}

std::string Deployment() { return deploymentOrDefault(DRAVIK_DEPLOYMENT); }

std::string Version() { return versionOrDefault(DRAVIK_VERSION); }

hostProgramsSettings HostPrograms() { return hostProgramsWith(DRAVIK_ONBOARD_PROGRAM_DIR, DRAVIK_PRIVILEGE_PREFIX); }

}  // namespace dravik::system

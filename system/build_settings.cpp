#include "system/build_settings.hpp"

// Given by the build (CMake cache variables DRAVIK_DEPLOYMENT and DRAVIK_VERSION).
#ifndef DRAVIK_DEPLOYMENT
#error "DRAVIK_DEPLOYMENT must be defined by the build"
#endif
#ifndef DRAVIK_VERSION
#error "DRAVIK_VERSION must be defined by the build"
#endif

namespace dravik::system {

std::string deploymentOrDefault(std::string_view setting) {
  return setting.empty() ? "external" : std::string(setting);
}

std::string versionOrDefault(std::string_view setting) { return setting.empty() ? "dev" : std::string(setting); }

std::string Deployment() { return deploymentOrDefault(DRAVIK_DEPLOYMENT); }

std::string Version() { return versionOrDefault(DRAVIK_VERSION); }

}  // namespace dravik::system

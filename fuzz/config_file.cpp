// The configuration file through the agent's own load and save: whatever
// loads must save (a save refused after a good load would leave a changed
// setting unsaved), and the saved file loads to the same values. The first
// byte of the input picks the syntax, the rest is the file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "fuzz/check.hpp"

namespace {

std::string directory;

struct values {
  std::string vantrelId, logFile, logLevel, apiService;
  std::map<std::string, std::string> nanoServices;
  std::uint8_t retries;
  std::chrono::seconds shortTimeout, longTimeout;
  bool enabled;

  bool operator==(const values&) const = default;
};

// Only getters that never save: the file must stay as SaveConfig wrote it.
values valuesOf(dravik::config::Configuration& config) {
  return {config.GetVantrelID(),         config.GetLogFile(),          config.GetLogLevel(),
          config.APIServiceURL(),        config.NanoServiceURL(),      config.GetConnectionRetry(),
          config.GetShortTimeoutInSec(), config.GetLongTimeoutInSec(), config.IsManagementEnabled()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/dravik-fuzz-config-XXXXXX";
  if (!::mkdtemp(name)) std::abort();
  directory = name;
  // A save echoes the file; that echo is no part of what is checked.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::Require;
  if (size == 0) return 0;
  const std::string path = directory + (data[0] % 2 == 0 ? "/config.yaml" : "/config.json");
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));

  dravik::config::Configuration loaded;
  if (!loaded.LoadConfig(path)) return 0;
  const auto saved = loaded.SaveConfig();
  if (!saved) std::fprintf(stderr, "%s\n", saved.error().Message().c_str());
  Require(saved.has_value(), "a configuration that loads saves");
  dravik::config::Configuration reloaded;
  Require(reloaded.LoadConfig(path).has_value(), "a saved configuration loads");
  Require(valuesOf(reloaded) == valuesOf(loaded), "a saved configuration loads to the same values");
  return 0;
}

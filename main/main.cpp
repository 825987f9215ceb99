// Dravik, the management agent: entry point.
#include <filesystem>
#include <iostream>
#include <sys/stat.h>

#include "config/config.hpp"
#include "main/command_line.hpp"
#include "main/data_dir.hpp"
#include "main/supervisor.hpp"
#include "system/system.hpp"

namespace {

// The defaults are built from the working directory, not from where the
// executable lives; an unknown working directory gives an empty base.
std::string workingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dravik;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = entry::ParseCommandLine(argv[0], args, workingDirectory());
  if (auto* exit = std::get_if<entry::CommandLineExit>(&parsed)) {
    std::cerr << exit->text;
    return exit->status;
  }
  auto& options = std::get<entry::CommandLine>(parsed);
  if (options.showVersion) {
    std::cout << system::System().GetVersion() << std::flush;
    return 0;
  }

  std::cout << "Starting Dravik" << std::endl;
  if (auto ready = entry::EnsureDataDir(options.dataDir); !ready) {
    std::cerr << ready.error().Message() << std::endl;
    return 2;
  }

  config::Configuration configuration;
  entry::Supervisor supervisor(configuration, std::move(options));
  return supervisor.Run();
}

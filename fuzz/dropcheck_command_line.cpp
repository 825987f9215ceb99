// dropcheck's command line. The input is the argument list, one argument per
// line. A parse either yields options and status 0 or ends the program with
// status 0 (help) or 2 (usage error); every option value comes from the
// arguments, the password from the environment only when -password is not
// given. A server address that parses names a host and a port that can be
// dialled.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dropcheck/command_line.hpp"
#include "dropcheck/server_address.hpp"
#include "fuzz/check.hpp"

namespace {

std::FILE* diagnostics = nullptr;
constexpr const char* kEnvironmentPassword = "from-the-environment";

// Whether `value` is an argument or the part of an argument after '='.
bool fromArguments(const std::vector<std::string>& args, const std::string& value) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == value) return true;
    const auto equals = args[i].find('=');
    if (equals != std::string::npos && args[i].compare(equals + 1, std::string::npos, value) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  diagnostics = std::fopen("/dev/null", "w");
  if (!diagnostics) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::Require;
  std::vector<std::string> args{"dropcheck"};
  const std::string_view input = dravik::fuzz::AsText(data, size);
  // An argument of a real command line ends at its first zero byte.
  if (input.find('\0') != std::string_view::npos) return 0;
  for (std::size_t start = 0; start < input.size();) {
    const auto end = std::min(input.find('\n', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());

  const auto parsed = dravik::dropcheck::parseCommandLine(argv, kEnvironmentPassword, diagnostics);
  if (!parsed.options) {
    Require(parsed.exitStatus == 0 || parsed.exitStatus == 2, "a parse that ends the program says 0 or 2");
    return 0;
  }
  Require(parsed.exitStatus == 0, "a parse with options says 0");
  const auto& options = *parsed.options;
  for (const std::string* value : {&options.server, &options.user, &options.remotePath, &options.localFile})
    Require(value->empty() || fromArguments(args, *value), "an option value comes from the arguments");
  Require(options.password == kEnvironmentPassword || options.password.empty() || fromArguments(args, options.password),
          "the password comes from the arguments or the environment");
  const auto address = dravik::dropcheck::parseServerAddress(options.server);
  if (address) {
    Require(!address->host.empty() && address->port >= 1 && address->port <= 65535, "an address has a host and a port");
  }
  return 0;
}

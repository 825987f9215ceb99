// dropcheck: logs in to an SFTP server and checks that a remote directory is
// writable, or uploads one local file into it. The outcome is one line on
// standard output; the exit status is 0 on success and 1 on failure.

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "command_line.hpp"
#include "remote_operations.hpp"
#include "sftp_connection.hpp"

namespace dravik::dropcheck {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int run(const Options& options) {
  if (options.server.empty() || options.user.empty() || options.password.empty()) {
    printLine("Error: Server, user, and password are required");
    return kFailure;
  }

  SftpConnection connection;
  if (MaybeError error = connection.open(options.server, options.user, options.password)) {
    printLine("Error: SFTP connection failed: " + error->text);
    return kFailure;
  }

  if (!options.remotePath.empty() && options.localFile.empty()) {
    if (MaybeError error = validateWritePermission(connection.client(), options.remotePath)) {
      printLine("Error: Failed to validate write permission in path " + options.remotePath + " : " + error->text);
      return kFailure;
    }
    printLine("Success: Write permission validated for path: " + options.remotePath);
  } else if (!options.localFile.empty()) {
    if (MaybeError error = uploadFile(connection.client(), options.remotePath, options.localFile)) {
      printLine("Error: Failed to upload file " + options.localFile + " : " + error->text);
      return kFailure;
    }
    printLine("Success: File uploaded is complete");
  } else {
    printLine("Success: SFTP server connected");
  }
  connection.close();
  return kSuccess;
}

}  // namespace
}  // namespace dravik::dropcheck

int main(int argc, char** argv) {
  using namespace dravik::dropcheck;
  const CommandLine commandLine = parseCommandLine(std::span<char* const>(argv, static_cast<std::size_t>(argc)),
                                                   std::getenv(kPasswordVariable), stderr);
  if (!commandLine.options) {
    return commandLine.exitStatus;
  }
  return run(*commandLine.options);
}

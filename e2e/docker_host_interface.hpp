// The command channel to the docker host, as the controller adapter sees it
// (external deployment only).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace dravik::e2e {

// A host program's standard output, and its failure if it failed: the host
// programs write their error reports to standard output, so a failed command
// still carries what it printed.
struct CmdOutput {
  std::string output;
  std::optional<Error> error;
};

struct HostVersion {
  std::string ova;
  std::string patch;
};

class dockerHostInterface {
 public:
  virtual ~dockerHostInterface() = default;
  // Prepares the channel once; a failed start leaves it refusing commands.
  virtual boost::asio::awaitable<Expected<void>> Init() = 0;
  // Runs `command` (program, then arguments, each reaching the program as one
  // argument) on the docker host.
  virtual boost::asio::awaitable<CmdOutput> ExecCmd(std::vector<std::string> command) = 0;
  // Both empty when the host does not tell.
  virtual HostVersion GetHostVersion() const = 0;
};

}  // namespace dravik::e2e

// The supervision loop: one Agent and one controller adapter per pass, built
// afresh from a freshly loaded configuration, until the process must end.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "main/command_line.hpp"
#include "system/system.hpp"

namespace dravik::entry {

class Supervisor {
 public:
  Supervisor(config::Configuration& configuration, CommandLine options);

  // Runs until the process should end and returns its exit status.
  int Run();

 private:
  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<void> watchSignals();
  void exitWith(int status);

  boost::asio::io_context io_{1};
  // Subscribed from the start, so no signal is lost before the loop runs.
  boost::asio::signal_set signals_;
  config::Configuration& configuration_;
  CommandLine options_;
  std::shared_ptr<system::System> system_;
  std::shared_ptr<agent::Agent> current_;
  bool interrupted_ = false;
  std::optional<int> exitStatus_;
};

}  // namespace dravik::entry

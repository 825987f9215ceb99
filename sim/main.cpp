// ctlrsim: the simulated controller API service as a program, for demos and
// benchmarks. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "sim/command_line.hpp"
#include "sim/controller_sim.hpp"

int main(int argc, char** argv) {
  using namespace dravik::sim;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto line = ParseSimCommandLine(args);
  if (!line) {
    fmt::print(stderr, "ctlrsim: {}\n{}", line.error().Message(), SimUsage());
    return 2;
  }
  if (line->help) {
    fmt::print("{}", SimUsage());
    return 0;
  }

  boost::asio::io_context io;
  // Caught from here on, so a signal during a long generation still ends in
  // Stop() and the temporary directory's removal.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  ControllerSim sim(line->options);
  for (auto& [path, fault] : line->faults) sim.ScriptPath(path, fault);
  if (auto started = sim.Start(io.get_executor()); !started) {
    fmt::print(stderr, "ctlrsim: {}\n", started.error().Message());
    return 1;
  }
  const auto mesh = sim.Topology();
  fmt::print("ctlrsim: {} nodes, {} links, {} sites on http://127.0.0.1:{} and http://[::1]:{}\n", mesh.Nodes().size(),
             mesh.Links().size(), mesh.Sites().size(), sim.Port(), sim.Port());
  fmt::print("ctlrsim: field diagnostics in {}\n", sim.FieldDiagDir().string());
  std::fflush(stdout);

  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) sim.Stop();
  });
  io.run();
  return 0;
}

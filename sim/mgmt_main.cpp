// mgmtsim: the simulated management server as a program, for the live demo.
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "sim/mgmt_command_line.hpp"
#include "sim/mgmt_demo.hpp"
#include "sim/mgmt_sim.hpp"

namespace {

// An empty file gives an empty string, not an error.
dravik::Expected<std::string> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return dravik::Errorf("cannot read {}", path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

// Exits with 2 for a bad command line or an unreadable TLS file, 1 when the server does not start,
// and 0 after --help or a signal.
int main(int argc, char** argv) {
  using namespace dravik::sim;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto line = ParseMgmtCommandLine(args);
  if (!line) {
    fmt::print(stderr, "mgmtsim: {}\n{}", line.error().Message(), MgmtUsage());
    return 2;
  }
  if (line->help) {
    fmt::print("{}", MgmtUsage());
    return 0;
  }

  MgmtSimOptions options;
  options.port = line->port;
  if (!line->tlsCertFile.empty()) {
    auto cert = readFile(line->tlsCertFile);
    auto key = readFile(line->tlsKeyFile);
    if (!cert || !key) {
      fmt::print(stderr, "mgmtsim: {}\n", (!cert ? cert.error() : key.error()).Message());
      return 2;
    }
    options.tlsCert = std::move(*cert);
    options.tlsKey = std::move(*key);
  }
  auto print = [](const std::string& text) {
    fmt::print("{}\n", text);
    // Flushed text by text, so the transcript shows up at once even when stdout is a pipe or a
    // file.
    std::fflush(stdout);
  };
  std::shared_ptr<DemoRole> demo;
  if (line->scenario == "demo") {
    demo = std::make_shared<DemoRole>(line->accountId, print);
    options.observer = demo;
  } else {
    options.observer = std::make_shared<TranscriptPrinter>(print);
  }

  boost::asio::io_context io;
  // Set up before the server starts: a signal that comes before async_wait is queued by the set
  // and ends the run in order instead of killing the process.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  MgmtSim sim(options);
  if (auto started = sim.Start(); !started) {
    fmt::print(stderr, "mgmtsim: {}\n", started.error().Message());
    return 1;
  }
  // Comes after Start() because with --port 0 the URL is not known until a port is picked. demo is
  // null in the other scenario.
  if (demo) demo->SetFileStore(sim.URL() + std::string(kFileStorePath));
  const char* wsScheme = sim.TLS() ? "wss" : "ws";
  fmt::print("mgmtsim: management URL {} (scenario {})\n", sim.URL(), line->scenario);
  fmt::print("mgmtsim: discovery at {}/qzs-onboarding/device, sessions at {}://127.0.0.1:{}/ws\n", sim.URL(), wsScheme,
             sim.Port());
  if (sim.TLS()) fmt::print("mgmtsim: plain http://127.0.0.1:{} is served on the same port\n", sim.Port());
  fmt::print("mgmtsim: file store at {}{}\n", sim.URL(), kFileStorePath);
  std::fflush(stdout);

  // The handler can be empty because this wait is the only work io has: once a signal completes
  // it, run() returns and the server is stopped.
  signals.async_wait([&](const boost::system::error_code&, int) {});
  io.run();
  sim.Stop();
  fmt::print("mgmtsim: stopped\n");
  return 0;
}

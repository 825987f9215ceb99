// The agent program against both simulators: a signal during a managed
// session closes it with the going-away code and the signal's reason, and
// the process exits within the forced-exit delay.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/controller_sim.hpp"
#include "sim/mgmt_sim.hpp"
#include "tests/main/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::MsgTypeIs;
using testing::ChildProcess;

constexpr auto kWait = 30s;  // the program may run under an emulator

TEST(SessionSignalTest, SignalClosesTheSessionWithItsReasonAndEndsTheProcess) {
  const testing::TempDir tempDir{"session_signal_test-"};
  const fs::path& dir = tempDir.Path();
  fs::create_directories(dir / "config");
  // Both simulators have to be running before the configuration is written, because their URLs go
  // into it.
  sim::ControllerSim controller;
  ASSERT_TRUE(controller.RunInBackground());
  sim::MgmtSim server;
  ASSERT_TRUE(server.Start());
  std::ofstream(dir / "config/config.yml")
      << "management:\n  url: " << server.URL() << "\napiServiceURL: " << controller.URL() << "\n";

  std::vector<std::string> argv;
  if (std::string(DRAVIK_EMULATOR).size()) argv.push_back(DRAVIK_EMULATOR);
  argv.push_back(DRAVIK_BINARY);
  // Declared after the directory and the simulators, so it is destroyed first: when an ASSERT
  // returns early, the agent is killed before they go away.
  ChildProcess agent(argv, dir, dir);

  auto session = server.WaitSession(kWait);
  ASSERT_TRUE(session) << agent.Stdout();
  // The order matters: the agent speaks first with type 100, the test answers with 400 and 108,
  // and the agent's 408 shows that it has taken them in.
  ASSERT_TRUE(session->WaitMessage(MsgTypeIs(100), kWait));
  // Whole seconds since the epoch, taken just before sending so that the agent gets the current
  // time.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  session->Send(R"({"msgType":400,"qzsTime":)" + std::to_string(now) + "}");
  session->Send(R"({"msgType":108,"accountId":"acct-7"})");
  ASSERT_TRUE(session->WaitMessage(MsgTypeIs(408), kWait)) << agent.Stdout();
  // Managed: the controller's event streams are open too.
  const auto streamsOpen = std::chrono::steady_clock::now() + kWait;
  // A signal sent before a stream is open would exercise a shutdown with less to close.
  while (controller.Listeners(sim::Stream::statusChanges) == 0 && std::chrono::steady_clock::now() < streamsOpen)
    std::this_thread::sleep_for(10ms);

  agent.Signal(SIGTERM);
  auto end = session->WaitEnd(kWait);
  ASSERT_TRUE(end);
  // A session can end without a close from the agent, so this is asserted before the code and
  // reason are read.
  ASSERT_TRUE(end->agentClose);
  EXPECT_EQ(end->agentClose->code, 1001);
  EXPECT_EQ(end->agentClose->reason, "Closing due to interrupt SIGNAL");
  EXPECT_EQ(agent.Wait(10s), 1) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("Got Interrupt, Exiting...\n"), std::string::npos) << agent.Stderr();
  // Absence of this text shows that the orderly shutdown finished before the forced exit stepped
  // in.
  EXPECT_EQ(agent.Stderr().find("Exiting forcefully"), std::string::npos) << agent.Stderr();

  server.Stop();
  controller.Stop();
}

}  // namespace
}  // namespace dravik

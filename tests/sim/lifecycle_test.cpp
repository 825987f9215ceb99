// Serving on the caller's executor or on the simulator's own thread, and
// stopping within a bound.
#include <future>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace dravik::sim::testing {
namespace {

HttpCall topologyCall(std::uint16_t port, const char* host = "127.0.0.1") {
  HttpCall call;
  call.host = host;
  call.port = port;
  call.target = "/api/v2/getTopology";
  return call;
}

TEST(LifecycleTest, ServesOnTheCallersExecutorUntilStopped) {
  boost::asio::io_context io;
  ControllerSim sim(Options(5));
  ASSERT_TRUE(sim.Start(io.get_executor()));
  // The port is already known here, before anything runs `io`.
  ASSERT_NE(sim.Port(), 0);
  // io.run() returns only when no work is left, so this future becoming ready is the proof that
  // Stop let go of everything on the caller's io_context.
  auto running = std::async(std::launch::async, [&io] { io.run(); });

  // The same port must answer on both the IPv4 and the IPv6 loopback address.
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto answer = Fetch(topologyCall(sim.Port(), host));
    ASSERT_TRUE(answer) << host << ": " << answer.error().Message();
    EXPECT_EQ(answer->status, 200u);
  }
  // An open stream must not keep the caller's io_context running after Stop.
  auto stream = StreamReader::Open([&] {
    auto call = topologyCall(sim.Port());
    call.target = "/api/stream/topology";
    return call;
  }());
  ASSERT_TRUE(stream);
  // Waits until the simulator counts the listener, so that Stop is sure to meet an open stream.
  ASSERT_TRUE(WaitFor([&] { return sim.Listeners(Stream::topology) == 1; }));
  sim.Stop();
  ASSERT_EQ(running.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(Fetch(topologyCall(sim.Port())));
}

TEST(LifecycleTest, RefusesAPortInUseAndASecondStart) {
  ControllerSim first;
  ASSERT_TRUE(first.RunInBackground());
  SimOptions options;
  options.port = first.Port();
  ControllerSim second(options);
  EXPECT_FALSE(second.RunInBackground());
  // Starting a running simulator again is refused, and the fetch below shows that the refusal
  // leaves it serving.
  EXPECT_FALSE(first.RunInBackground());
  EXPECT_TRUE(Fetch(topologyCall(first.Port())));
}

TEST(LifecycleTest, TemporaryFieldDiagDirGoesWithTheSimulator) {
  std::filesystem::path dir;
  {
    ControllerSim sim;
    // The directory exists from construction on, without a start. Its path is copied out because
    // the simulator is gone by the time of the last check.
    dir = sim.FieldDiagDir();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace dravik::sim::testing

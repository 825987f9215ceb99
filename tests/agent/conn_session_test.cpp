// The WebSocket session against the management-server simulator: the
// upgrade request, registration, pings, the read deadline, the server's
// close and Disconnect. The agent runs on an I/O thread of its own; the test
// thread plays the server through the simulator's bounded waits.
#include <ctime>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>

#include "agent/constants.hpp"
#include "sim/mgmt_sim.hpp"
#include "tests/agent/conn_fixture.hpp"

namespace dravik::agent {

// Drives one live agent from two threads: a runner thread runs the shared I/O loop, while the test
// thread scripts the simulated server and checks what arrives. SetUp configures and initialises
// the agent before the second thread exists, and start then launches Run together with that
// thread. From there the test reaches the agent by spawning coroutines on the loop, by polling its
// state and by reading its log. The end of Run fulfils a promise, which tests and TearDown wait
// on. Defining this access class once per test program keeps the programs' different versions
// apart.
class AgentTestAccess {
 public:
  // Returns a reference into the agent, so a change lasts as long as that agent and a new one
  // needs it again. Set values before start(), because the runner thread uses them afterwards
  // without a lock.
  static sessionTiming& timing(Agent& a) { return a.timing_; }
  // Holds the write lock for `duration`, as a write stuck on a stalled peer would.
  static boost::asio::awaitable<void> holdWriteLock(Agent& a, std::chrono::steady_clock::duration duration) {
    // The guard lives in the coroutine frame across the timer wait, so the lock is given up when
    // the coroutine ends.
    auto guard = co_await a.wsWriteLock_.Lock();
    boost::asio::steady_timer timer(a.executor_, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ConnFixture;
using testing::FakeSystem;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr auto kWait = 10s;

class SessionTest : public ConnFixture {
 protected:
  void SetUp() override {
    ConnFixture::SetUp();
    ASSERT_TRUE(server.Start());
    config.managementURL = server.URL();
    controller->addresses = MgmtAddress{"10.0.0.5", ""};
    controller->options = {{"system", {{"deployment", "onboard"}}}};
    ASSERT_TRUE(init());
    auto& timing = AgentTestAccess::timing(*agent);
    // With these values three pings take about 0.3 s, and an announced wait of 60 seconds lasts 60
    // ms.
    timing.pingPeriod = 100ms;
    timing.backoffSecond = 1ms;
    timing.unclaimExitDelay = 1s;
  }
  // The order matters: Run has to end while the loop still turns, and the thread must be joined
  // before the fixture goes, since destroying a joinable std::thread terminates the program. The
  // result of finished is ignored so that cleanup goes on even after a timeout.
  void TearDown() override {
    if (runner.joinable()) {
      disconnect("test over");
      finished(kWait);
      io.stop();
      runner.join();
    }
    server.Stop();
    ConnFixture::TearDown();
  }

  // Runs the agent's Run on the agent's own thread.
  void start() {
    // The handler fulfils the promise whether Run returned or threw; the exception itself is
    // dropped.
    asio::co_spawn(io, agent->Run(""), [this](std::exception_ptr) { done.set_value(); });
    // A stopped loop returns from run() at once. init has already run it and the unclaim test
    // stops it between cases, so it is restarted here, before the new thread enters it.
    io.restart();
    runner = std::thread([this] {
      // The work guard keeps run() going after Run has ended, so a later Disconnect is still
      // carried out.
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }
  // Only queues the call for the runner thread and returns at once; wait with finished for its
  // effect.
  void disconnect(std::string reason) { asio::co_spawn(io, agent->Disconnect(std::move(reason)), asio::detached); }
  // Waits without taking the future's value, so a test and then TearDown can both ask.
  bool finished(std::chrono::steady_clock::duration limit) {
    return doneFuture.wait_for(limit) == std::future_status::ready;
  }
  // Yields null after recording a failure, so callers assert on the result before using it.
  std::shared_ptr<sim::MgmtSession> session() {
    auto opened = server.WaitSession(kWait);
    if (!opened) ADD_FAILURE() << "no session opened";
    return opened;
  }
  // Polls every 5 ms, so a state that passes more quickly can be missed; wait for states that
  // last.
  bool waitState(std::uint8_t state) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (agent->State() != state && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return agent->State() == state;
  }

  sim::MgmtSim server;
  // Must be declared before doneFuture, whose initialiser uses it.
  std::promise<void> done;
  std::future<void> doneFuture = done.get_future();
  std::thread runner;
};

TEST_F(SessionTest, RegistersPingsWithCountersAndClosesWithTheReason) {
  start();
  auto opened = session();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Upgrade().target,
            "/ws?SRV=mgmtsim-1&type=Dravik&serialNo=SN-1&mac=AA:BB:CC:DD:EE:FF&mode=e2e&deployment=onboard");
  EXPECT_EQ(opened->Upgrade().Header("User-Agent"), "qzDA/1.0 (e2e/RELEASE_M80; DA/1.4.0-r1)");
  EXPECT_THAT(opened->Upgrade().Header("Sec-WebSocket-Extensions").value_or(""), HasSubstr("permessage-deflate"));

  auto registration = opened->WaitMessage(sim::MsgTypeIs(100), kWait);
  ASSERT_TRUE(registration);
  // Index 0: nothing was sent ahead of the registration.
  EXPECT_EQ(registration->index, 0u);
  // The serialised text is compared whole, so key order and spacing count too.
  EXPECT_EQ(registration->text,
            R"({"activeSwVersion":"RELEASE_M80","daVersion":"1.4.0-r1","inActiveSwVersion":"",)"
            R"("ipAddress":"10.0.0.5","mode":"e2e","msgType":100,"opts":{"e2e":{"system":{"deployment":"onboard"}}},)"
            R"("serialNo":"SN-1","type":"Dravik"})");
  EXPECT_TRUE(waitState(kConnectingOpen));

  ASSERT_TRUE(opened->WaitPings(3, kWait));
  const auto pings = opened->Pings();
  // Payloads count up from zero: "0", "1", "2". More pings may have arrived by now; the first
  // three are checked.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pings[i].payload, std::to_string(i));

  disconnect("Closing due to interrupt SIGNAL");
  const auto end = opened->WaitEnd(kWait);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->agentClose);
  // 1001 is WebSocket's "going away" code.
  EXPECT_EQ(end->agentClose->code, 1001);
  EXPECT_EQ(end->agentClose->reason, "Closing due to interrupt SIGNAL");
  ASSERT_TRUE(finished(kWait));
  EXPECT_EQ(agent->State(), kDisconnected);
  EXPECT_EQ(status().at("message"), "Reconnecting in 0 seconds");

  // A second Disconnect (the reader's, after the signal's) only logs.
  const auto before = logs().size();
  disconnect("Ping loss");
  // Run has already ended and its promise is spent, so the log is what shows that the second call
  // was handled.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (logs().size() < before + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto entries = logs();
  ASSERT_EQ(entries.size(), before + 2);
  EXPECT_EQ(entries[before].msg, "Disconnecting Agent");
  EXPECT_EQ(entries[before + 1].msg, "Agent is disconnected");
  EXPECT_EQ(server.Sessions().size(), 1u);
}

TEST_F(SessionTest, OnlyPongsKeepTheSessionAlive) {
  // Four ping periods long, so answered pings renew it well before it expires. The 1200 ms sleep
  // below covers three such deadlines.
  AgentTestAccess::timing(*agent).readDeadline = 400ms;
  start();
  auto opened = session();
  ASSERT_TRUE(opened);
  // Answered pings: the session outlives the read deadline several times.
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(opened->End());

  opened->StopAnsweringPings();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(opened->WaitEnd(kWait));
  // The last pong can be up to one 100 ms ping period old when answering stops, so the end may
  // come about 300 ms later; 250 ms leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 250ms) << "the deadline runs from the last pong";
  ASSERT_TRUE(finished(kWait));
  EXPECT_EQ(agent->State(), kDisconnected);
  EXPECT_TRUE(logged("error", "websocket: read: i/o timeout"));
  EXPECT_TRUE(logged("info", "Disconnecting Agent"));
}

TEST_F(SessionTest, UnclaimCloseDelaysTheReconnection) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    bool delayed;
  };
  // The delay needs both the code 4000 and the exact reason: the second case changes the code, the
  // third adds a trailing space.
  const Case cases[] = {
      {4000, "SRV_DEVICE_UNCLAIM", true},
      {1001, "SRV_DEVICE_UNCLAIM", false},
      {4000, "SRV_DEVICE_UNCLAIM ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.reason);
    // The previous case's thread is still held by its work guard. It must be gone before the agent
    // and the promise it uses are replaced.
    if (runner.joinable()) {
      io.stop();
      runner.join();
    }
    agent = std::make_shared<Agent>(io.get_executor(), dataDir.string(), certsDir.string(),
                                    std::make_shared<FakeSystem>(), nullptr);
    ASSERT_TRUE(init());
    // The fresh agent does not carry the timings set in SetUp, so the delay measured below is set
    // again.
    AgentTestAccess::timing(*agent).unclaimExitDelay = 1s;
    // Emptied so that the checks below see this case's lines alone.
    fs::resize_file(logSettings.file, 0);
    // A promise can be fulfilled once, so each round needs a new one and its future.
    done = std::promise<void>();
    doneFuture = done.get_future();
    start();

    auto opened = session();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->WaitMessage(sim::MsgTypeIs(100), kWait));
    ASSERT_TRUE(waitState(kConnectingOpen));
    const auto closed = std::chrono::steady_clock::now();
    opened->Close(c.code, c.reason);
    ASSERT_TRUE(finished(kWait));
    const auto took = std::chrono::steady_clock::now() - closed;

    EXPECT_EQ(logged("info", "Since its DEVICE UNCLAIM, wait for sometime before exiting"), c.delayed);
    EXPECT_EQ(logged("info", "Sleeping for 1s before Reconnecting"), c.delayed);
    EXPECT_EQ(status().at("message"), c.delayed ? "Reconnecting in 1 seconds" : "Reconnecting in 0 seconds");
    if (c.delayed) {
      EXPECT_GE(took, 1s);
    } else {
      EXPECT_LT(took, 1s);
    }
  }
}

TEST_F(SessionTest, DisconnectDoesNotWaitForAStuckWrite) {
  // Far shorter than the 1500 ms the lock is held, so the limit runs out while the close message
  // still cannot be written.
  AgentTestAccess::timing(*agent).closeLimit = 300ms;
  start();
  auto opened = session();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(waitState(kConnectingOpen));
  std::promise<void> released;
  asio::co_spawn(io, AgentTestAccess::holdWriteLock(*agent, 1500ms),
                 [&released](std::exception_ptr) { released.set_value(); });
  // Gives the spawned coroutine time to take the lock before Disconnect asks for it.
  std::this_thread::sleep_for(50ms);

  const auto asked = std::chrono::steady_clock::now();
  disconnect("Closing due to interrupt SIGNAL");
  ASSERT_TRUE(finished(kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(agent->State(), kDisconnected);
  const auto end = opened->WaitEnd(kWait);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->agentClose) << "no close message without the write lock";
  // The lock belongs to the agent: its holder ends before the agent goes.
  EXPECT_EQ(released.get_future().wait_for(kWait), std::future_status::ready);
}

// A handler whose call takes a while to unwind after the session's end still
// holds the agent: Run returns only once it is gone, since the agent may be
// destroyed right after.
TEST_F(SessionTest, RunReturnsOnlyAfterEveryHandlerHasUnwound) {
  controller->rpcAnswer = std::string("{}");
  // One timer shared by the calls holds their handlers back, so they are still pending when the
  // session is ended.
  controller->rpcGate = std::make_shared<asio::steady_timer>(io, 1s);
  controller->rpcGateOutlivesCancellation = true;
  start();
  auto opened = session();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->WaitMessage(sim::MsgTypeIs(100), kWait));
  // Each step is confirmed before the next is sent: 400 leads to waiting for approval, and 108
  // with an account is answered by 408. The calls follow after that.
  opened->Send(R"({"msgType":400,"qzsTime":)" + std::to_string(std::time(nullptr)) + "}");
  ASSERT_TRUE(waitState(kWaitingForApproval));
  opened->Send(R"({"msgType":108,"accountId":"acct-1"})");
  ASSERT_TRUE(opened->WaitMessage(sim::MsgTypeIs(408), kWait));
  constexpr int kCalls = 4;
  for (int id = 1; id <= kCalls; ++id)
    opened->Send(R"({"msgType":151,"data":{"url":"/api/v2/getTopology","id":)" + std::to_string(id) + "}}");
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Disconnecting before the four handlers have started would leave nothing to unwind, and the
  // final count would prove little.
  while (controller->rpcStarted < kCalls && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(controller->rpcStarted, kCalls);

  disconnect("Closing due to interrupt SIGNAL");
  ASSERT_TRUE(finished(kWait));
  EXPECT_EQ(controller->rpcReturned, kCalls) << "Run returned while handlers were still running";
}

TEST_F(SessionTest, RefusedHandshakeIsRetriedAfterAWait) {
  server.RefuseHandshake({503, "busy"});
  server.RefuseHandshake({502, "bad gateway"});
  start();
  auto opened = session();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(waitState(kConnectingOpen));
  // Two refused upgrades and the accepted one.
  EXPECT_EQ(server.UpgradeRequests().size(), 3u);

  const auto entries = logs();
  std::vector<std::string> refusals;
  for (const auto& entry : entries)
    if (entry.level == "error" && entry.msg.starts_with("WS Connect error")) refusals.push_back(entry.msg);
  ASSERT_EQ(refusals.size(), 2u);
  // The two refusals are logged differently: the 503 line carries the body as its message, the 502
  // line ends after the status.
  EXPECT_TRUE(refusals[0].starts_with("WS Connect error: ") && refusals[0].ends_with(", status:503, message:busy "))
      << refusals[0];
  EXPECT_TRUE(refusals[1].starts_with("WS Connect error: ") && refusals[1].ends_with(" , status:502 ")) << refusals[1];
  EXPECT_EQ(announcedWaits("Reconnecting Server in ").size(), 2u);
  EXPECT_TRUE(logged("error", "Connection Error..."));
}

}  // namespace
}  // namespace dravik::agent

// The management-server simulator over real HTTP and WebSocket connections
// on loopback, plain and TLS.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/context.hpp"
#include "common/http/client.hpp"
#include "mgmt_ws_peer.hpp"
#include "sim/mgmt_sim.hpp"
#include "tests/common/http/test_certs.hpp"

namespace dravik::sim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::WsPeer;

// Starts with "&" so that it can follow the SRV parameter in sessionTarget(). In discoveryTarget()
// it comes right after the "?", so that target reads "/qzs-onboarding/device?&type=Dravik...", and
// the discovery test expects it recorded in exactly that form.
constexpr std::string_view kQuery = "&type=Dravik&serialNo=SN1&mac=AA:BB:CC:00:00:01&mode=e2e&deployment=onboard";

std::string discoveryTarget() { return fmt::format("/qzs-onboarding/device?{}", kQuery); }
// Carries in the query the same value, "mgmtsim-1", that discovery sets in its SRV cookie.
std::string sessionTarget() { return fmt::format("/ws?SRV=mgmtsim-1{}", kQuery); }

// Blocks the calling thread for one GET on an io_context of its own. A client error, such as a
// passed time limit or an unreadable answer, comes back as the error of the result, so callers
// test it like a refused request.
Expected<http::Response> get(const std::string& url, std::shared_ptr<asio::ssl::context> tls = nullptr,
                             std::chrono::milliseconds limit = 3s) {
  asio::io_context io;
  auto ctx = Context::Background(io.get_executor());
  http::Client client(std::move(tls));
  http::Request request{"GET", url, {{"Cookie", "SRV=old"}, {"User-Agent", "qzDA/1.0 (e2e/1; DA/1)"}}, {}};
  http::RequestOptions options;
  options.timeLimit = limit;
  // Stays empty until the coroutine has finished, which keeps a client that reported an error
  // apart from one that reported nothing at all.
  std::optional<Expected<http::Response>> result;
  // Held in a named variable because the coroutine reaches its captures through the lambda object,
  // which has to outlive the co_await inside it.
  auto call = [&]() -> asio::awaitable<void> { result = co_await client.Do(ctx, std::move(request), options); };
  asio::co_spawn(io, call(), asio::detached);
  // Runs longer than the request's own limit so that the client can report its timeout first. With
  // the default of 3 s the loop may run for 5 s, though it returns as soon as no work is left.
  io.run_for(limit + 2s);
  if (!result) return Error("no answer at all");
  return std::move(*result);
}

// Each test gets a new simulator, so session indexes start at 0 and the recorded requests start
// empty.
class MgmtSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim_.Start();
    ASSERT_TRUE(started) << started.error().Message();
  }

  // A session opened by `peer`, as the simulator sees it.
  std::shared_ptr<MgmtSession> open(WsPeer& peer) {
    // The checks here are EXPECT and not ASSERT because a fatal assertion needs a function
    // returning void. Callers therefore assert that the returned session is not null before they
    // use it.
    auto connected = peer.Connect(sim_.Port(), sessionTarget());
    EXPECT_TRUE(connected) << connected.error().Message();
    // Hands out the next session not yet collected: a test that calls open() twice gets index 0
    // and then index 1.
    auto session = sim_.WaitSession(3s);
    EXPECT_NE(session, nullptr);
    return session;
  }

  MgmtSim sim_;
};

TEST_F(MgmtSimTest, DiscoveryRedirectsToTheWebSocketWithACookieAndRecordsTheRequest) {
  // The client gives back the redirect itself and does not follow it, so its status and headers
  // can be checked here.
  auto response = get(sim_.URL() + discoveryTarget());
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 302u);
  EXPECT_EQ(response->Header("Set-Cookie"), "SRV=mgmtsim-1; Path=/");
  EXPECT_EQ(response->Header("Location"), fmt::format("http://127.0.0.1:{}/ws", sim_.Port()));

  auto requests = sim_.DiscoveryRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, discoveryTarget());
  // Looked up in lower case although get() sent the header as "Cookie".
  EXPECT_EQ(requests[0].Header("cookie"), "SRV=old");
  EXPECT_EQ(requests[0].Header("User-Agent"), "qzDA/1.0 (e2e/1; DA/1)");
}

TEST_F(MgmtSimTest, ScriptedDiscoveryAnswersComeOneARequestThenTheDefault) {
  // One scripted answer and what the client should make of it. An empty `header` means that no
  // header is checked.
  struct Case {
    DiscoveryAnswer answer;
    unsigned status;  // 0: the request fails
    std::string header;
    std::string headerValue;
    std::string body;
  };
  // The HTTP status and the code in the payload are separate values, 503 and 400 in the case
  // below. The quotes around id must arrive escaped, or the body would not be valid JSON.
  const std::string error = R"({"error":{"level":"error","message":"Invalid \"id\"","code":400}})";
  const std::vector<Case> cases = {
      {DiscoveryAnswer::ErrorPayload(503, 400, "Invalid \"id\""), 503, "Content-Type", "application/json", error},
      {DiscoveryAnswer::Reply(301, {{"Location", "http://127.0.0.1:9/"}}), 301, "Location", "http://127.0.0.1:9/", ""},
      {DiscoveryAnswer::Reply(429), 429, "", "", ""},
      {DiscoveryAnswer::Reply(404, {}, "no such device"), 404, "", "", "no such device"},
      {DiscoveryAnswer::Raw("garbage\r\n\r\n"), 0, "", "", ""},
      {DiscoveryAnswer::Hang(), 0, "", "", ""},
  };
  // The whole script is queued before the first request, so request i in the loop below is
  // answered by cases[i].
  for (const auto& c : cases) sim_.ScriptDiscovery(c.answer);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    // A hanging answer always costs the full time limit, so that case gets 300 ms. For the others
    // 3 s is only an upper bound.
    auto response =
        get(sim_.URL() + discoveryTarget(), nullptr, c.answer.kind == DiscoveryAnswer::Kind::hang ? 300ms : 3s);
    // Reached in two ways: the garbage cannot be parsed as an HTTP answer, and the hanging request
    // runs into its time limit. Neither leaves a response to inspect.
    if (c.status == 0) {
      EXPECT_FALSE(response);
      continue;
    }
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    if (!c.header.empty()) {
      EXPECT_EQ(response->Header(c.header), c.headerValue);
    }
  }
  // The script is used up by now, so the seventh request gets the default redirect. The count is 6
  // + 1 because requests answered with garbage or not at all are recorded too.
  auto response = get(sim_.URL() + discoveryTarget());
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 302u);
  EXPECT_EQ(sim_.DiscoveryRequests().size(), cases.size() + 1);
}

TEST_F(MgmtSimTest, SessionRecordsTheUpgradeAndMessagesAndSendsAndClosesWithCodeAndReason) {
  WsPeer peer;
  auto session = open(peer);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Index(), 0u);
  EXPECT_EQ(session->Upgrade().target, sessionTarget());
  EXPECT_EQ(session->Upgrade().Header("User-Agent"), "qzDA/1.0 (e2e/1; DA/1)");
  EXPECT_THAT(peer.Extensions(), HasSubstr("permessage-deflate"));

  // Three messages go out before the wait, with text that is not JSON in the middle. The matcher
  // has to pass over it without failing to reach type 408, which has index 2 because counting
  // starts at 0.
  ASSERT_TRUE(peer.Write(R"({"msgType":100,"serialNo":"SN1"})"));
  ASSERT_TRUE(peer.Write("not json"));
  ASSERT_TRUE(peer.Write(R"({"msgType":408})"));
  auto claimed = session->WaitMessage(MsgTypeIs(408), 3s);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->index, 2u);
  auto messages = session->Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text, R"({"msgType":100,"serialNo":"SN1"})");
  EXPECT_EQ(messages[1].text, "not json");
  EXPECT_LE(messages[0].arrived, messages[2].arrived);
  // The last argument is the index to start searching from. The only message of type 100 has index
  // 0, so a search from 1 finds nothing and gives up after 50 ms.
  EXPECT_FALSE(session->WaitMessage(MsgTypeIs(100), 50ms, 1));

  // Both messages and the close are handed over before the peer reads anything. The reads below
  // show that they go out in call order and that the close does not overtake or cut short the
  // 200000 characters queued ahead of it.
  const std::string big(200000, 'x');
  session->Send(R"({"msgType":400,"qzsTime":1700000000})");
  session->Send(big);
  session->Close(4000, "SRV_DEVICE_UNCLAIM");
  EXPECT_EQ(peer.Read().value(), R"({"msgType":400,"qzsTime":1700000000})");
  EXPECT_EQ(peer.Read().value(), big);
  // This third read is the one that meets the close frame. It fails, and in doing so fills in
  // ClosedWith(), so the checks below depend on it having run.
  EXPECT_FALSE(peer.Read());
  ASSERT_TRUE(peer.ClosedWith());
  EXPECT_EQ(peer.ClosedWith()->code, 4000);
  EXPECT_EQ(peer.ClosedWith()->reason, "SRV_DEVICE_UNCLAIM");

  auto end = session->WaitEnd(3s);
  ASSERT_TRUE(end);
  // Tells which side began the ending. It stays true even though the agent's side sent a close
  // frame as well, in answer.
  EXPECT_TRUE(end->byServer);
  ASSERT_TRUE(end->agentClose) << end->error;  // Beast's answer to the close
  EXPECT_EQ(end->agentClose->code, 4000);
}

TEST_F(MgmtSimTest, SessionEndsTellHowTheyCameAbout) {
  {
    WsPeer peer;
    auto session = open(peer);
    ASSERT_NE(session, nullptr);
    // The agent closes first here, so the session's end carries the agent's own code and reason
    // and is not counted as the server's.
    ASSERT_TRUE(peer.Close(1001, "Ping loss"));
    auto end = session->WaitEnd(3s);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->byServer);
    ASSERT_TRUE(end->agentClose);
    EXPECT_EQ(end->agentClose->code, 1001);
    EXPECT_EQ(end->agentClose->reason, "Ping loss");
  }
  {
    WsPeer peer;
    auto session = open(peer);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->Index(), 1u);
    // Unlike Close(), this ends the connection without a close frame: the peer's read fails and
    // ClosedWith() stays empty.
    session->Drop();
    EXPECT_FALSE(peer.Read());
    EXPECT_FALSE(peer.ClosedWith());
    auto end = session->WaitEnd(3s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->byServer);
    EXPECT_FALSE(end->agentClose);
    session->Send("after the end");  // does nothing
  }
  // Ended sessions remain in the list, which is also why the second one above got index 1.
  EXPECT_EQ(sim_.Sessions().size(), 2u);
}

TEST_F(MgmtSimTest, PingsAreRecordedAndGoUnansweredOnRequestWhileMessagesStillFlow) {
  WsPeer peer;
  auto session = open(peer);
  ASSERT_NE(session, nullptr);
  // The ping is sent ahead of the message, so once the message has been counted the ping has been
  // handled too. Its pong then precedes "first" on the wire, and the single read that returns
  // "first" collects it on the way.
  ASSERT_TRUE(peer.Ping("0"));
  ASSERT_TRUE(peer.Write("one"));
  ASSERT_TRUE(session->WaitMessageCount(1, 3s));
  session->Send("first");
  EXPECT_EQ(peer.Read().value(), "first");
  EXPECT_THAT(peer.Pongs(), ::testing::ElementsAre("0"));

  session->StopAnsweringPings();
  ASSERT_TRUE(peer.Ping("1"));
  ASSERT_TRUE(peer.Write("two"));
  ASSERT_TRUE(session->WaitMessage([](const ReceivedMessage& m) { return m.text == "two"; }, 3s));
  session->Send("second");
  // A pong would have been written before the answer to the later message.
  EXPECT_EQ(peer.Read().value(), "second");
  EXPECT_THAT(peer.Pongs(), ::testing::ElementsAre("0"));
  // Recording does not depend on answering: the second ping is listed although no pong was sent
  // for it.
  ASSERT_TRUE(session->WaitPings(2, 3s));
  auto pings = session->Pings();
  EXPECT_EQ(pings[0].payload, "0");
  EXPECT_EQ(pings[1].payload, "1");
}

// A server hung mid-session: what arrives after the stall is never seen, the
// agent's leaving included, while the server's own sends still go out.
TEST_F(MgmtSimTest, AStalledSessionSeesNothingMoreButStillSendsUntilDropped) {
  // Held by pointer so that the test can destroy the peer halfway while the session lives on.
  auto peer = std::make_unique<WsPeer>();
  auto session = open(*peer);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(peer->Write("before"));
  ASSERT_TRUE(session->WaitMessageCount(1, 3s));

  session->StopReading();
  ASSERT_TRUE(peer->Ping("1"));
  ASSERT_TRUE(peer->Write("after"));
  session->Send("still here");
  // This read would also have collected a pong for the ping sent above, so the empty list that
  // follows shows the ping was not answered.
  EXPECT_EQ(peer->Read().value(), "still here");
  EXPECT_TRUE(peer->Pongs().empty());
  // Destroying the peer closes its socket without a close frame. The session is no longer reading
  // and does not notice, so the wait below runs out and the counts stay as they were before the
  // stall.
  peer.reset();
  EXPECT_FALSE(session->WaitEnd(300ms));
  EXPECT_EQ(session->MessageCount(), 1u);
  EXPECT_TRUE(session->Pings().empty());

  // With reading stopped, it takes the server's side to end the session, and the end is recorded
  // as the server's.
  session->Drop();
  auto end = session->WaitEnd(3s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->byServer);
  EXPECT_FALSE(end->agentClose);
}

TEST_F(MgmtSimTest, ARefusedHandshakeOpensNoSessionAndTheNextOneDoes) {
  // Holds for one handshake only: the first peer is refused and the second, with the same target,
  // gets through.
  sim_.RefuseHandshake({503, "try later"});
  WsPeer refused;
  EXPECT_FALSE(refused.Connect(sim_.Port(), sessionTarget()));
  EXPECT_EQ(refused.HandshakeStatus(), 503u);
  EXPECT_EQ(refused.HandshakeBody(), "try later");
  EXPECT_EQ(sim_.WaitSession(100ms), nullptr);

  WsPeer peer;
  auto session = open(peer);
  ASSERT_NE(session, nullptr);
  // The refused handshake used up no session index, yet its request was recorded, hence two
  // upgrade requests for one session.
  EXPECT_EQ(session->Index(), 0u);
  EXPECT_EQ(sim_.UpgradeRequests().size(), 2u);
}

// A benchmark's way: messages counted and shown to the observer, not kept.
TEST(MgmtSimCounting, MessagesGoToTheObserverWithoutBeingKept) {
  // Counts with an atomic because the simulator calls Received() while the test's own thread is
  // busy with the peer and later reads the total.
  struct Counter : MgmtObserver {
    std::atomic<std::size_t> seen{0};
    void Received(MgmtSession& session, const ReceivedMessage& message) override {
      ++seen;
      // Answers from inside the callback, so an observer may call Send() on the session that is
      // just delivering to it.
      if (message.text == "ping me") session.Send("pong you");
    }
  };
  auto counter = std::make_shared<Counter>();
  MgmtSimOptions options;
  options.recordMessages = false;
  options.observer = counter;
  MgmtSim sim(options);
  ASSERT_TRUE(sim.Start());
  WsPeer peer;
  ASSERT_TRUE(peer.Connect(sim.Port(), sessionTarget()));
  auto session = sim.WaitSession(3s);
  ASSERT_NE(session, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(peer.Write("event"));
  ASSERT_TRUE(peer.Write("ping me"));
  // The answer is sent only for the last of the 101 messages, after the counter went up for it.
  // Since messages arrive in order, the 100 events before it have been counted by then.
  EXPECT_EQ(peer.Read().value(), "pong you");
  EXPECT_TRUE(session->WaitMessageCount(101, 3s));
  EXPECT_EQ(counter->seen, 101u);
  // The count reached 101 with nothing stored, so WaitMessageCount() works without recorded
  // messages.
  EXPECT_TRUE(session->Messages().empty());
}

TEST(MgmtSimTLS, ServesTLSAndPlainOnOnePort) {
  const auto pki = dravik::http::testing::MakeTestPKI("DNS:localhost,IP:127.0.0.1");
  MgmtSimOptions options;
  options.tlsCert = pki.serverCert;
  options.tlsKey = pki.serverKey;
  MgmtSim sim(options);
  ASSERT_TRUE(sim.Start());
  EXPECT_EQ(sim.URL(), fmt::format("https://127.0.0.1:{}", sim.Port()));
  const auto trust = dravik::http::testing::PinnedClientContext(pki);

  auto secure = get(sim.URL() + discoveryTarget(), trust);
  ASSERT_TRUE(secure) << secure.error().Message();
  // The redirect keeps the scheme of the connection it answers: https here and http for the plain
  // request below, both with the same port.
  EXPECT_EQ(secure->Header("Location"), fmt::format("https://127.0.0.1:{}/ws", sim.Port()));
  auto plain = get(fmt::format("http://127.0.0.1:{}{}", sim.Port(), discoveryTarget()));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Header("Location"), fmt::format("http://127.0.0.1:{}/ws", sim.Port()));
  // Without the CA the server is not trusted.
  EXPECT_FALSE(get(sim.URL() + discoveryTarget(),
                   dravik::http::testing::PinnedClientContext(dravik::http::testing::MakeTestPKI("IP:127.0.0.1"))));

  WsPeer peer(trust);
  auto connected = peer.Connect(sim.Port(), sessionTarget());
  ASSERT_TRUE(connected) << connected.error().Message();
  auto session = sim.WaitSession(3s);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(peer.Ping("0"));
  ASSERT_TRUE(peer.Write(R"({"msgType":100})"));
  EXPECT_TRUE(session->WaitMessage(MsgTypeIs(100), 3s));
  session->StopAnsweringPings();
  session->Send("over TLS");
  EXPECT_EQ(peer.Read().value(), "over TLS");
  session->Close(1000, "bye");
  EXPECT_FALSE(peer.Read());
  ASSERT_TRUE(peer.ClosedWith());
  EXPECT_EQ(peer.ClosedWith()->reason, "bye");
  EXPECT_TRUE(session->WaitEnd(3s));
}

TEST(MgmtSimStop, StopEndsOpenSessions) {
  MgmtSim sim;
  ASSERT_TRUE(sim.Start());
  WsPeer peer;
  ASSERT_TRUE(peer.Connect(sim.Port(), sessionTarget()));
  auto session = sim.WaitSession(3s);
  ASSERT_NE(session, nullptr);
  const auto start = std::chrono::steady_clock::now();
  sim.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Needs no wait: once Stop() has returned, the end of each open session is already recorded.
  auto end = session->End();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->byServer);
  EXPECT_FALSE(peer.Read());
}

// Sessions that cannot end by themselves: a stalled one, and a stalled one
// whose own close frame waits for an answer it will never read. Stop cutting
// the thread off after its time limit would leave them without an end.
TEST(MgmtSimStop, StopEndsStalledSessions) {
  MgmtSim sim;
  ASSERT_TRUE(sim.Start());
  WsPeer stalled;
  WsPeer closing;
  ASSERT_TRUE(stalled.Connect(sim.Port(), sessionTarget()));
  ASSERT_TRUE(closing.Connect(sim.Port(), sessionTarget()));
  // Both handshakes are complete before the sessions are collected, and a braced list is evaluated
  // from left to right. Which peer belongs to which session does not matter, as neither peer is
  // used again.
  std::vector<std::shared_ptr<MgmtSession>> sessions{sim.WaitSession(3s), sim.WaitSession(3s)};
  ASSERT_NE(sessions[0], nullptr);
  ASSERT_NE(sessions[1], nullptr);
  for (const auto& session : sessions) session->StopReading();
  // The close frame can go out, but its answer would have to be read, and this session has stopped
  // reading. The wait below confirms that it stays open.
  sessions[1]->Close(1000, "bye");
  EXPECT_FALSE(sessions[1]->WaitEnd(200ms));
  const auto start = std::chrono::steady_clock::now();
  sim.Stop();
  // A tighter bound than in the test above, so Stop() cannot have waited for either stalled
  // session to finish in its own time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (const auto& session : sessions) {
    auto end = session->End();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->byServer);
  }
}

}  // namespace
}  // namespace dravik::sim

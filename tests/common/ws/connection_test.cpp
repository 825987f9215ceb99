#include "common/ws/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/mgmt_sim.hpp"
#include "tests/common/http/refused_port.hpp"
#include "tests/common/http/test_certs.hpp"
#include "tests/common/http/test_server.hpp"

namespace dravik::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using http::testing::RunFor;
using sim::HandshakeRefusal;
using sim::MgmtSession;
using sim::MgmtSim;
using DialResult = std::variant<std::shared_ptr<Connection>, DialError>;
using ReadSlot = std::shared_ptr<std::optional<Expected<Message>>>;

asio::awaitable<void> readInto(std::shared_ptr<Connection> connection, ReadSlot slot) {
  slot->emplace(co_await connection->Read());
}

asio::awaitable<bool> finished(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// The server only upgrades requests for this path and below.
constexpr std::string_view kPath = "/ws";

std::string wsURL(const MgmtSim& server, std::string_view target = kPath) {
  return fmt::format("{}://127.0.0.1:{}{}", server.TLS() ? "wss" : "ws", server.Port(), target);
}

std::optional<std::string> header(const sim::RecordedRequest& upgrade, std::string_view name) {
  for (const auto& [field, value] : upgrade.headers)
    if (field == name) return value;
  return std::nullopt;
}

// The first message the session received, whatever it is.
std::optional<sim::ReceivedMessage> firstMessage(const MgmtSession& session) {
  return session.WaitMessage([](const sim::ReceivedMessage&) { return true; }, 3s);
}

// The server is the management-server simulator on a thread of its own; the
// client runs on the test's context, which the test drives by hand. A wait
// for the server's records that needs the client to go on meanwhile polls
// them with the client's loop running; others block in the simulator's own
// bounded waits.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = server.Start();
    ASSERT_TRUE(started) << started.error().Message();
  }

  DialResult dial(std::string url, DialOptions options = {}, Context::Ptr with = nullptr) {
    return RunFor(io, Connection::Dial(with ? with : ctx, std::move(url), std::move(options)));
  }
  std::shared_ptr<Connection> connect(std::string url, DialOptions options = {}, Context::Ptr with = nullptr) {
    auto dialed = dial(std::move(url), std::move(options), std::move(with));
    if (dialed.index() == 1) {
      ADD_FAILURE() << "dial failed: " << std::get<1>(dialed).error.Message();
      return nullptr;
    }
    return std::get<0>(dialed);
  }
  // The server's side of the connection opened last.
  std::shared_ptr<MgmtSession> accepted(MgmtSim& on) {
    auto session = on.WaitSession(3s);
    EXPECT_NE(session, nullptr) << "the server opened no session";
    return session;
  }
  std::shared_ptr<MgmtSession> accepted() { return accepted(server); }
  // Runs the I/O loop until `done` holds, for at most `bound`.
  bool runUntil(const std::function<bool()>& done, Clock::duration bound = 5s) {
    const auto deadline = Clock::now() + bound;
    while (!done() && Clock::now() < deadline) {
      io.restart();
      io.run_one_for(10ms);
    }
    return done();
  }
  void runFor(Clock::duration span) {
    runUntil([] { return false; }, span);
  }
  // The session's end, with the client's loop running meanwhile.
  std::optional<sim::SessionEnd> awaitEnd(const MgmtSession& session) {
    runUntil([&] { return session.End().has_value(); });
    return session.End();
  }
  // `caller` is the reading coroutine's cancellation slot, if the test needs one.
  ReadSlot startRead(const std::shared_ptr<Connection>& connection, asio::cancellation_slot caller = {}) {
    auto slot = std::make_shared<std::optional<Expected<Message>>>();
    asio::co_spawn(io, readInto(connection, slot), asio::bind_cancellation_slot(caller, asio::detached));
    return slot;
  }
  Expected<Message> awaitRead(const ReadSlot& slot) {
    if (!runUntil([&] { return slot->has_value(); })) return Error("read still pending");
    return std::move(**slot);
  }

  asio::io_context io;
  Context::Ptr ctx = Context::Background(io.get_executor());
  MgmtSim server;
};

TEST_F(ConnectionTest, UpgradeCarriesTargetHeadersAndCompressionOfferAsGiven) {
  struct Case {
    std::string target;
    http::Fields headers;
    bool compression;
  };
  const Case cases[] = {
      {"/ws?SRV={a|b}&type=Dravik&serialNo=S%201&mac=AA:BB:CC:00:11:22&mode=x",
       {{"User-Agent", "qzDA/1.4"}, {"X-Trace", "7"}},
       true},
      {std::string(kPath), {}, false},
  };
  for (const auto& c : cases) {
    DialOptions options;
    options.headers = c.headers;
    options.offerCompression = c.compression;
    auto connection = connect(wsURL(server, c.target), options);
    ASSERT_TRUE(connection);
    auto session = accepted();
    ASSERT_TRUE(session);
    const auto& upgrade = session->Upgrade();
    EXPECT_EQ(upgrade.target, c.target);
    EXPECT_EQ(header(upgrade, "Host"), fmt::format("127.0.0.1:{}", server.Port()));
    http::Fields own;
    for (const auto& field : upgrade.headers)
      if (field.name == "User-Agent" || field.name.starts_with("X-")) own.push_back({field.name, field.value});
    ASSERT_EQ(own.size(), c.headers.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
      EXPECT_EQ(own[i].name, c.headers[i].name);
      EXPECT_EQ(own[i].value, c.headers[i].value);
    }
    EXPECT_EQ(header(upgrade, "Sec-WebSocket-Extensions").value_or("").starts_with("permessage-deflate"),
              c.compression);

    // A large, compressible message goes through the negotiated extension,
    // each way.
    const std::string text = std::string(100000, 'a') + "\"end\"";
    ASSERT_TRUE(RunFor(io, connection->WriteText(text, 2s)));
    auto received = firstMessage(*session);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->text, text);
    session->Send(text);
    auto read = RunFor(io, connection->Read());
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_TRUE(read->text);
    EXPECT_EQ(read->payload, text);
    RunFor(io, finished(connection->Close(1000, "", 1s)));
  }
}

TEST_F(ConnectionTest, RefusedUpgradeGivesStatusAndBody) {
  struct Case {
    HandshakeRefusal refusal;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {{403, "device not allowed"}, 403, "device not allowed"},
      {{502, ""}, 502, ""},
      // The body ends with the connection.
      {HandshakeRefusal::Raw("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\nno entry"), 403, "no entry"},
      {HandshakeRefusal::Raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: bm90IHRoZSBrZXk=\r\n\r\n"),
       101, ""},
  };
  for (const auto& [refusal, status, body] : cases) {
    server.RefuseHandshake(refusal);
    auto dialed = dial(wsURL(server));
    ASSERT_EQ(dialed.index(), 1u);
    const auto& failure = std::get<1>(dialed);
    EXPECT_EQ(failure.error.Message(), "websocket: bad handshake");
    EXPECT_EQ(failure.status, status);
    ASSERT_TRUE(failure.body);
    EXPECT_EQ(*failure.body, body);
  }
}

TEST_F(ConnectionTest, DialWithoutAnAnswerGivesStatusZero) {
  http::testing::RefusedPort closed(io);
  const std::uint16_t closedPort = closed.Port();
  http::testing::TestServer silent(io);
  silent.SetBehaviour(http::testing::Behaviour::neverAnswer);
  const std::string silentURL = "ws" + silent.URL("/ws").substr(4);

  struct Case {
    std::string url;
    std::optional<std::chrono::milliseconds> timeLimit;
    std::optional<std::chrono::milliseconds> cancelAfter;
    std::string expected;
  };
  const Case cases[] = {
      {fmt::format("ws://127.0.0.1:{}/ws", closedPort), {}, {}, "Connection refused"},
      {silentURL, 200ms, {}, "time limit of 200 ms exceeded"},
      {silentURL, {}, 200ms, "websocket: dial cancelled"},
      {"http://127.0.0.1:1/ws", {}, {}, "malformed ws or wss URL"},
      {"ws://127.0.0.1:1/ws?a=b c", {}, {}, "invalid character in URL query"},
  };
  for (const auto& c : cases) {
    auto scope = ctx->WithCancel();
    if (c.cancelAfter) {
      auto timer = std::make_shared<asio::steady_timer>(io, *c.cancelAfter);
      timer->async_wait([timer, scope](boost::system::error_code) { scope->Cancel(); });
    }
    DialOptions options;
    options.timeLimit = c.timeLimit;
    const auto started = Clock::now();
    auto dialed = dial(c.url, options, scope);
    ASSERT_EQ(dialed.index(), 1u) << c.url;
    const auto& failure = std::get<1>(dialed);
    EXPECT_THAT(failure.error.Message(), HasSubstr(c.expected));
    EXPECT_EQ(failure.status, 0u);
    EXPECT_LT(Clock::now() - started, 3s);
  }
}

TEST_F(ConnectionTest, SecureDialVerifiesChainAndName) {
  const auto pki = http::testing::MakeTestPKI("DNS:localhost,IP:127.0.0.1");
  const auto otherPki = http::testing::MakeTestPKI("DNS:localhost,IP:127.0.0.1");
  const auto misnamedPki = http::testing::MakeTestPKI("DNS:elsewhere.test");
  struct Case {
    const http::testing::TestPKI& serverPki;
    const http::testing::TestPKI& trusted;
    std::string host;
    std::string expectedError;  // empty: the dial succeeds
  };
  const Case cases[] = {
      {pki, pki, "127.0.0.1", ""},
      {pki, pki, "localhost", ""},
      {pki, otherPki, "127.0.0.1", "certificate verification failed"},
      {misnamedPki, misnamedPki, "127.0.0.1", "certificate verification failed"},
      {misnamedPki, misnamedPki, "localhost", "certificate verification failed"},
  };
  for (const auto& c : cases) {
    sim::MgmtSimOptions secureOptions;
    secureOptions.tlsCert = c.serverPki.serverCert;
    secureOptions.tlsKey = c.serverPki.serverKey;
    MgmtSim secure(secureOptions);
    ASSERT_TRUE(secure.Start());
    std::string url = wsURL(secure, "/ws?a=1");
    url.replace(url.find("127.0.0.1"), 9, c.host);
    DialOptions options;
    options.tls = http::testing::PinnedClientContext(c.trusted);
    auto dialed = dial(url, options);
    if (!c.expectedError.empty()) {
      ASSERT_EQ(dialed.index(), 1u) << url;
      EXPECT_THAT(std::get<1>(dialed).error.Message(), HasSubstr(c.expectedError));
      EXPECT_EQ(std::get<1>(dialed).status, 0u);
      continue;
    }
    ASSERT_EQ(dialed.index(), 0u) << url << ": " << std::get<1>(dialed).error.Message();
    auto connection = std::get<0>(dialed);
    auto session = accepted(secure);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Upgrade().target, "/ws?a=1");
    ASSERT_TRUE(RunFor(io, connection->WriteText("hello", 2s)));
    auto received = firstMessage(*session);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->text, "hello");
    session->Send("hello back");
    auto read = RunFor(io, connection->Read());
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->payload, "hello back");
    RunFor(io, finished(connection->Close(1001, "bye", 1s)));
  }
}

// Texts written with more to follow wait for the next write, whatever it is,
// and then leave in their order ahead of it; held bytes never pass the limit.
TEST_F(ConnectionTest, HeldTextsLeaveWithTheNextWriteInOrder) {
  enum class Next { text, ping, close, none };
  struct Case {
    std::string name;
    std::vector<std::string> held;
    Next next;
    std::vector<std::string> expected;  // once the next write is done
  };
  // Deflate must not shrink it below the limit.
  std::string large(100 * 1024, ' ');
  std::uint32_t seed = 1;
  for (auto& c : large) {
    seed = seed * 1664525 + 1013904223;
    c = static_cast<char>('!' + (seed >> 24) % 90);
  }
  const Case cases[] = {
      {"a text", {"one", "two"}, Next::text, {"one", "two", "three"}},
      {"a ping", {"one", "two"}, Next::ping, {"one", "two"}},
      {"the close", {"one", "two"}, Next::close, {"one", "two"}},
      {"a text past the limit", {"one", large}, Next::none, {"one", large}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect(wsURL(server));
    ASSERT_TRUE(connection);
    auto session = accepted();
    ASSERT_TRUE(session);
    for (const auto& text : c.held) ASSERT_TRUE(RunFor(io, connection->WriteText(text, 2s, true)));
    if (c.next != Next::none) {
      runFor(100ms);
      EXPECT_EQ(session->MessageCount(), 0u);
    }
    if (c.next == Next::text) {
      ASSERT_TRUE(RunFor(io, connection->WriteText("three", 2s)));
    } else if (c.next == Next::ping) {
      ASSERT_TRUE(RunFor(io, connection->Ping("1", 2s)));
    } else if (c.next == Next::close) {
      RunFor(io, finished(connection->Close(1000, "", 1s)));
    }
    EXPECT_TRUE(runUntil([&] { return session->MessageCount() == c.expected.size(); }));
    std::vector<std::string> texts;
    for (const auto& message : session->Messages()) texts.push_back(message.text);
    EXPECT_TRUE(texts == c.expected) << texts.size() << " texts";
    if (c.next == Next::ping) {
      EXPECT_TRUE(runUntil([&] { return session->Pings().size() == 1; }));
    }
    if (c.next == Next::close) {
      const auto end = awaitEnd(*session);
      ASSERT_TRUE(end && end->agentClose);
      EXPECT_EQ(end->agentClose->code, 1000);
    }
    connection->CloseSocket();
  }
}

TEST_F(ConnectionTest, PingPayloadReachesServerAndItsPongTheHandler) {
  auto connection = connect(wsURL(server));
  ASSERT_TRUE(connection);
  auto session = accepted();
  ASSERT_TRUE(session);
  std::vector<std::string> pongs;
  connection->SetPongHandler([&](std::string_view payload) { pongs.emplace_back(payload); });
  auto read = startRead(connection);
  ASSERT_TRUE(RunFor(io, connection->Ping("7", 1s)));
  ASSERT_TRUE(RunFor(io, connection->Ping("65535", 1s)));
  EXPECT_TRUE(runUntil([&] { return pongs.size() == 2; }));
  EXPECT_EQ(pongs, (std::vector<std::string>{"7", "65535"}));
  std::vector<std::string> pings;
  for (const auto& ping : session->Pings()) pings.push_back(ping.payload);
  EXPECT_EQ(pings, (std::vector<std::string>{"7", "65535"}));

  connection->CloseSocket();
  auto ended = awaitRead(read);
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().Message(), "read still pending");
}

TEST_F(ConnectionTest, ReadDeadlinePassesWithoutPongs) {
  auto connection = connect(wsURL(server));
  ASSERT_TRUE(connection);
  auto session = accepted();
  ASSERT_TRUE(session);
  session->StopReading();
  connection->SetReadDeadline(300ms);
  auto read = startRead(connection);
  ASSERT_TRUE(RunFor(io, connection->Ping("1", 1s)));
  const auto started = Clock::now();
  auto failed = awaitRead(read);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "websocket: read: i/o timeout");
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST_F(ConnectionTest, APassedReadDeadlineStillLetsTheCloseFrameOut) {
  auto connection = connect(wsURL(server));
  ASSERT_TRUE(connection);
  auto session = accepted();
  ASSERT_TRUE(session);
  connection->SetReadDeadline(300ms);
  auto read = startRead(connection);
  auto failed = awaitRead(read);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "websocket: read: i/o timeout");

  RunFor(io, finished(connection->Close(1001, "Ping loss", 2s)));
  auto end = awaitEnd(*session);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->agentClose) << end->error;
  EXPECT_EQ(end->agentClose->code, 1001);
  EXPECT_EQ(end->agentClose->reason, "Ping loss");
}

TEST_F(ConnectionTest, PongsRenewTheReadDeadline) {
  auto connection = connect(wsURL(server));
  ASSERT_TRUE(connection);
  auto session = accepted();
  ASSERT_TRUE(session);
  connection->SetPongHandler([&](std::string_view) { connection->SetReadDeadline(300ms); });
  connection->SetReadDeadline(300ms);
  auto read = startRead(connection);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(RunFor(io, connection->Ping(std::to_string(i), 1s)));
    runFor(100ms);
  }
  EXPECT_FALSE(read->has_value()) << "the read ended although pongs came";
  session->Send("done");
  auto message = awaitRead(read);
  ASSERT_TRUE(message) << message.error().Message();
  EXPECT_EQ(message->payload, "done");
}

TEST_F(ConnectionTest, TimeSpentNotReadingPostponesTheDeadline) {
  auto connection = connect(wsURL(server));
  ASSERT_TRUE(connection);
  auto session = accepted();
  ASSERT_TRUE(session);
  connection->SetReadDeadline(300ms);
  // The reader was busy elsewhere for 400 ms of the deadline.
  runFor(400ms);
  connection->PostponeReadDeadline(400ms);
  auto read = startRead(connection);
  runFor(100ms);
  EXPECT_FALSE(read->has_value()) << "the deadline passed although it was postponed";
  session->Send("done");
  auto message = awaitRead(read);
  ASSERT_TRUE(message) << message.error().Message();
  EXPECT_EQ(message->payload, "done");
}

TEST_F(ConnectionTest, CloseFrameFromServerEndsRead) {
  struct Case {
    std::uint16_t sentCode;
    std::string reason;
    CloseFrame expected;
    std::string expectedError;
  };
  const Case cases[] = {
      {4000, "SRV_DEVICE_UNCLAIM", {4000, "SRV_DEVICE_UNCLAIM"}, "websocket: close 4000: SRV_DEVICE_UNCLAIM"},
      {1001, "restart", {1001, "restart"}, "websocket: close 1001 (going away): restart"},
      {0, "", {1005, ""}, "websocket: close 1005 (no status): "},
  };
  for (const auto& c : cases) {
    auto connection = connect(wsURL(server));
    ASSERT_TRUE(connection);
    auto session = accepted();
    ASSERT_TRUE(session);
    auto read = startRead(connection);
    runFor(20ms);
    session->Close(c.sentCode, c.reason);
    auto failed = awaitRead(read);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), c.expectedError);
    auto frame = connection->ReceivedClose();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->code, c.expected.code);
    EXPECT_EQ(frame->reason, c.expected.reason);
    // The close was answered, so the server ended cleanly too.
    EXPECT_TRUE(awaitEnd(*session));
  }
}

TEST_F(ConnectionTest, ConnectionDroppedByServerEndsRead) {
  auto connection = connect(wsURL(server));
  ASSERT_TRUE(connection);
  auto session = accepted();
  ASSERT_TRUE(session);
  auto read = startRead(connection);
  runFor(20ms);
  session->Drop();
  auto failed = awaitRead(read);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_FALSE(connection->ReceivedClose());
}

TEST_F(ConnectionTest, CloseSendsCodeAndReasonWhileAReadIsPending) {
  auto connection = connect(wsURL(server));
  ASSERT_TRUE(connection);
  auto session = accepted();
  ASSERT_TRUE(session);
  auto read = startRead(connection);
  runFor(20ms);
  RunFor(io, finished(connection->Close(1001, "Ping loss", 2s)));
  auto end = awaitEnd(*session);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->agentClose) << end->error;
  EXPECT_EQ(end->agentClose->code, 1001);
  EXPECT_EQ(end->agentClose->reason, "Ping loss");
  EXPECT_FALSE(awaitRead(read));
  RunFor(io, finished(connection->Close(1001, "again", 1s)));
  const auto started = Clock::now();
  auto late = RunFor(io, connection->WriteText("after", 1s));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "websocket: close sent");
  EXPECT_LT(Clock::now() - started, 500ms);
}

TEST_F(ConnectionTest, CloseDoesNotWaitForAPeerThatNeverAnswers) {
  auto connection = connect(wsURL(server));
  ASSERT_TRUE(connection);
  auto session = accepted();
  ASSERT_TRUE(session);
  session->StopReading();
  auto read = startRead(connection);
  const auto started = Clock::now();
  RunFor(io, finished(connection->Close(1001, std::string(200, 'r'), 5s)));
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_FALSE(awaitRead(read));
}

TEST_F(ConnectionTest, EndOfContextEndsAPendingRead) {
  auto scope = ctx->WithCancel();
  auto connection = connect(wsURL(server), {}, scope);
  ASSERT_TRUE(connection);
  auto read = startRead(connection);
  runFor(50ms);
  scope->Cancel();
  auto failed = awaitRead(read);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "websocket: read cancelled");
}

// A read under way learns of these without a message arriving.
TEST_F(ConnectionTest, APendingReadEndsWhenItsCallerIsCancelledOrItsDeadlineComesForward) {
  struct Case {
    std::string name;
    bool cancelCaller;  // else the deadline is brought forward
    std::string error;
  };
  const Case cases[] = {
      {"caller cancelled", true, "websocket: read cancelled"},
      {"deadline brought forward", false, "websocket: read: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect(wsURL(server));
    ASSERT_TRUE(connection);
    auto session = accepted();
    ASSERT_TRUE(session);
    asio::cancellation_signal caller;
    auto read = startRead(connection, caller.slot());
    runFor(50ms);
    ASSERT_FALSE(read->has_value());
    const auto started = Clock::now();
    if (c.cancelCaller) {
      caller.emit(asio::cancellation_type::terminal);
    } else {
      connection->SetReadDeadline(100ms);
    }
    auto failed = awaitRead(read);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), c.error);
    EXPECT_LT(Clock::now() - started, 2s);
  }
}

TEST_F(ConnectionTest, MessageAboveTheLimitIsDroppedAndTheConnectionGoesOn) {
  DialOptions options;
  options.maxMessageSize = 1024;
  auto connection = connect(wsURL(server), options);
  ASSERT_TRUE(connection);
  auto session = accepted();
  ASSERT_TRUE(session);
  session->Send(std::string(1024, 'x'));
  auto fits = RunFor(io, connection->Read());
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->payload.size(), 1024u);
  session->Send(std::string(1025, 'x'));
  auto tooBig = RunFor(io, connection->Read());
  ASSERT_TRUE(tooBig) << tooBig.error().Message();
  EXPECT_EQ(tooBig->droppedSize, 1025u);
  EXPECT_TRUE(tooBig->payload.empty());
  // Well above the limit, in many pieces: the reader never holds it whole.
  session->Send(std::string(300 * 1024, 'y'));
  auto huge = RunFor(io, connection->Read());
  ASSERT_TRUE(huge) << huge.error().Message();
  EXPECT_EQ(huge->droppedSize, 300u * 1024);
  session->Send("after");
  auto next = RunFor(io, connection->Read());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->payload, "after");
  EXPECT_FALSE(next->droppedSize);
}

TEST_F(ConnectionTest, WriteThatMissesItsDeadlineKillsTheConnection) {
  DialOptions options;
  options.offerCompression = false;
  auto connection = connect(wsURL(server), options);
  ASSERT_TRUE(connection);
  auto session = accepted();
  ASSERT_TRUE(session);
  session->StopReading();
  const std::string chunk(1024 * 1024, 'w');
  std::optional<Error> failure;
  for (int i = 0; i < 64 && !failure; ++i) {
    auto written = RunFor(io, connection->WriteText(chunk, 200ms));
    if (!written) failure = written.error();
  }
  ASSERT_TRUE(failure) << "the peer absorbed 64 MB";
  EXPECT_EQ(failure->Message(), "websocket: write: i/o timeout");
  EXPECT_FALSE(RunFor(io, connection->Read()));
}

}  // namespace
}  // namespace dravik::ws

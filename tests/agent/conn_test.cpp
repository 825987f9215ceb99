// Discovery, the connection back-off and the TLS trust modes, against
// scripted loopback servers.
#include <stdlib.h>

#include <functional>
#include <list>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/constants.hpp"
#include "common/qzerrors/not_implemented.hpp"
#include "tests/agent/conn_fixture.hpp"
#include "tests/common/http/refused_port.hpp"
#include "tests/common/http/test_certs.hpp"

namespace dravik::agent {

// Runs single connection steps to completion on the test's own thread, with the agent and the
// loopback servers sharing one I/O loop, so servers answer only while a test drives that loop. A
// test scripts the answers, awaits one step through this access class, then checks the returned
// error, the log, the cookie file and the status file. The fixtures cover one discovery round, the
// retry loop with shortened waits, and TLS trust. The management URL may be changed between steps
// because discovery reads it afresh, whereas trust is settled at Init, so its inputs have to be
// ready before that.
class AgentTestAccess {
 public:
  // Gives access to the agent's own timings; they belong to that agent, so a test that builds a
  // new one sets them again.
  static sessionTiming& timing(Agent& a) { return a.timing_; }
  // Lets a test fill in the identity that discovery would otherwise have stored, so that
  // serverConnect can be run alone.
  static mgmtConfig& management(Agent& a) { return a.management_; }
  // Hands back the cookie first and the location second. The token is taken by value so that it
  // stays in the coroutine frame while routerConnect is suspended.
  static boost::asio::awaitable<Expected<std::pair<std::string, std::string>>> routerConnect(Agent& a,
                                                                                             std::string token) {
    auto found = co_await a.routerConnect(token);
    if (!found) co_return found.error();
    co_return std::pair(found->cookie, found->location);
  }
  // Both strings are taken by value: the coroutine starts after the call expression has returned,
  // when references to a caller's temporaries would dangle.
  static boost::asio::awaitable<Expected<void>> serverConnect(Agent& a, std::string location, std::string cookie) {
    co_return co_await a.serverConnect(location, cookie);
  }
  // Runs the whole loop of discovery, connection attempts and waits, so a test needs an answer
  // that halts it or a Disconnect that ends it.
  static boost::asio::awaitable<Expected<void>> connect(Agent& a, std::string token) {
    co_return co_await a.connect(token);
  }
};

namespace {

using http::testing::Behaviour;
using http::testing::RawAnswer;
using http::testing::ReceivedRequest;
using http::testing::TestServer;
using ::testing::AllOf;
using testing::ConnFixture;
using ::testing::Each;
using ::testing::ElementsAre;
using testing::FakeSystem;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::Le;
using testing::LogEntry;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The '&' straight after the '?' is expected, since the target is compared exactly. An account
// with a token adds one more pair at the end.
constexpr const char* kDiscoveryTarget =
    "/qzs-onboarding/device?&type=Dravik&serialNo=SN-1&mac=AA:BB:CC:DD:EE:FF&mode=e2e&deployment=onboard";
constexpr const char* kUserAgent = "qzDA/1.0 (e2e/RELEASE_M80; DA/1.4.0-r1)";

// Builds a 302 answer. An empty argument leaves its header out, which is how the tests produce a
// redirect lacking a cookie or a location.
std::string redirect(std::string cookie, std::string location) {
  http::Fields headers;
  if (!cookie.empty()) headers.push_back({"Set-Cookie", cookie});
  if (!location.empty()) headers.push_back({"Location", location});
  return RawAnswer(302, "", headers);
}

// Returns the first matching field; nullopt tells a header that was not sent from one sent with an
// empty value.
std::optional<std::string> header(const ReceivedRequest& request, std::string_view name) {
  for (const auto& field : request.headers)
    if (field.name == name) return field.value;
  return std::nullopt;
}

class DiscoveryTest : public ConnFixture {
 protected:
  void SetUp() override {
    ConnFixture::SetUp();
    // The URL is set before init so that the agent is initialised for this plain HTTP server.
    config.managementURL = server.URL();
    ASSERT_TRUE(init());
  }
  // Runs one discovery round to its end, without the retries and waits that connect adds. A failed
  // round comes back as the error for the test to inspect.
  Expected<std::pair<std::string, std::string>> discover(std::string token = "") {
    return run(AgentTestAccess::routerConnect(*agent, std::move(token)));
  }
  fs::path cookieFile() const { return dataDir / ".router.cookie"; }

  // Uses the base fixture's loop and is declared in the derived class, so it is destroyed before
  // that loop.
  TestServer server{io};
};

TEST_F(DiscoveryTest, RequestCarriesIdentityTokenCookieAndUserAgent) {
  struct Case {
    std::string vantrelId;
    std::string token;
    std::string cookieFile;  // none when empty
    std::string targetSuffix;
  };
  // The account and the token are sent only together, while the saved cookie is sent whatever they
  // are. The third case shows this: a cookie header but no suffix.
  const Case cases[] = {
      {"", "", "", ""},
      {"", "tok-9", "", ""},          // no account: the token is not used
      {"acct-7", "", "SRV=old", ""},  // no token
      {"acct-7", "tok-9", "SRV=old", "&vantrelId=acct-7:tok-9"},
  };
  // The cookie carries an attribute on purpose: the agent must return and store "SRV=abc" without
  // "; Path=/".
  server.Respond([](const ReceivedRequest&) { return redirect("SRV=abc; Path=/", "https://ws.example:8443/ws"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vantrelId + "/" + c.token);
    config.vantrelId = c.vantrelId;
    // The previous round stored its cookie here, which would otherwise be sent again in a case
    // that expects none.
    fs::remove(cookieFile());
    if (!c.cookieFile.empty()) std::ofstream(cookieFile()) << c.cookieFile;
    fs::resize_file(logSettings.file, 0);
    // The server's list of requests grows across the cases, so the check is for one more than
    // before.
    const auto before = server.Requests().size();

    auto found = discover(c.token);

    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->first, "SRV=abc");
    EXPECT_EQ(found->second, "https://ws.example:8443/ws");
    ASSERT_EQ(server.Requests().size(), before + 1);
    const auto& request = server.Requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, kDiscoveryTarget + c.targetSuffix);
    EXPECT_EQ(header(request, "User-Agent"), kUserAgent);
    if (c.cookieFile.empty()) {
      EXPECT_EQ(header(request, "Cookie"), std::nullopt);
      EXPECT_TRUE(logged("warning", "Cookie file does not exists"));
    } else {
      EXPECT_EQ(header(request, "Cookie"), c.cookieFile);
    }
    // The log names the account but not its token: a request ending in "&vantrelId=acct-7:tok-9"
    // is logged ending in "&vantrelId=acct-7".
    const std::string loggedSuffix = c.targetSuffix.empty() ? "" : "&vantrelId=acct-7";
    EXPECT_TRUE(logged("info", "Connecting to router: " + server.URL() + kDiscoveryTarget + loggedSuffix));
    EXPECT_TRUE(logged("info", std::string("User-agent header: ") + kUserAgent));
    EXPECT_THAT(logText(), Not(HasSubstr("tok-9")));
    // The file holds the bare pair with no line end, as the exact comparison requires.
    EXPECT_EQ(fileText(cookieFile()), "SRV=abc");
    EXPECT_EQ(agent->State(), kConnecting);
    // Discovery also leaves the identity in the agent, where serverConnect later takes it from.
    EXPECT_EQ(agent->Management().serialNo, "SN-1");
    EXPECT_EQ(agent->Management().mac, "AA:BB:CC:DD:EE:FF");
  }
}

TEST_F(DiscoveryTest, CookieFileIsWrittenOnlyWhenTheCookieChanges) {
  std::string cookie = "SRV=abc";
  // The cookie is captured by reference, so assigning to it below changes the next answer.
  server.Respond([&](const ReceivedRequest&) { return redirect(cookie, "https://ws.example/ws"); });
  std::ofstream(cookieFile()) << "SRV=abc";
  // An hour in the past, so that any rewrite would show as a newer time regardless of how coarse
  // the file system's clock is.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(cookieFile(), old);

  ASSERT_TRUE(discover());
  EXPECT_EQ(fs::last_write_time(cookieFile()), old) << "the same cookie is not rewritten";

  cookie = "SRV=xyz";
  ASSERT_TRUE(discover());
  EXPECT_EQ(fileText(cookieFile()), "SRV=xyz");
  // Mode 0644: the owner may write, everyone may read.
  EXPECT_EQ(fs::status(cookieFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(DiscoveryTest, AnswersBecomeConnectionErrors) {
  struct Case {
    std::string name;
    std::string answer;
    // The code expected in the agent's error, which need not be the HTTP status.
    std::int16_t code;
    std::string message;  // a prefix for the parse error's text
  };
  // For a 500 or 503 the code inside the payload wins over the status: a 503 carrying 429 gives
  // 429. If the payload cannot be used, the result is 500. Other unexpected statuses, even 200,
  // become 502 with the status line as text. The code also picks the prefix: 400 "Invalid
  // Configuration...", 500 "Internal Error...", 502 "Connection Error...", and none for 429. The
  // oversized bodies are 1048577 bytes, one more than the cap.
  const Case cases[] = {
      {"302 without cookie", redirect("", "https://ws.example/ws"), 500,
       "Internal Error...Invalid cookie or server location"},
      {"302 without location", redirect("SRV=abc", ""), 500, "Internal Error...Invalid cookie or server location"},
      {"301", RawAnswer(301, "", {{"Location", "https://moved.example:9443/elsewhere?x=1"}}), 301, ""},
      {"429", RawAnswer(429, "slow down"), 429, ""},
      {"500 payload", RawAnswer(500, R"({"error":{"level":"error","message":"bad account","code":400}})"), 400,
       "Invalid Configuration...bad account"},
      {"503 payload", RawAnswer(503, R"({"error":{"message":"try later","code":502}})"), 502,
       "Connection Error...try later"},
      {"503 payload code 429", RawAnswer(503, R"({"error":{"code":429,"message":"busy"}})"), 429, "busy"},
      {"500 not JSON", RawAnswer(500, "<html>oops</html>"), 500, "Internal Error..."},
      {"500 code not a number", RawAnswer(500, R"({"error":{"code":"400"}})"), 500, "Internal Error..."},
      {"404", RawAnswer(404, "nothing here"), 502, "Connection Error...404 Not Found"},
      // Beyond the agent's cap the body is not kept, but the status is known.
      {"404 beyond the body cap", RawAnswer(404, std::string(1024 * 1024 + 1, 'x')), 502,
       "Connection Error...404 Not Found"},
      {"200 beyond the body cap", RawAnswer(200, std::string(1024 * 1024 + 1, 'x')), 502, "Connection Error...200 OK"},
      {"503 beyond the body cap", RawAnswer(503, std::string(1024 * 1024 + 1, 'x')), 500,
       "Internal Error...the payload is larger than 1048576 bytes"},
      {"200", RawAnswer(200, "{}"), 502, "Connection Error...200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Respond([&](const ReceivedRequest&) { return c.answer; });
    // The 301 case makes the agent replace this URL, so it is put back before each round.
    config.managementURL = server.URL();
    auto found = discover();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Code(), c.code);
    // A message ending in dots is followed by the parser's own words. They are not compared, only
    // required to be there.
    if (c.message.ends_with("...")) {
      EXPECT_THAT(found.error().Message(), StartsWith(c.message));
      EXPECT_GT(found.error().Message().size(), c.message.size()) << "the parse error follows";
    } else {
      EXPECT_EQ(found.error().Message(), c.message);
    }
    // Holds for the redirect without a location too: a cookie received with it must not be stored.
    EXPECT_FALSE(fs::exists(cookieFile()));
  }
  // The log is not emptied between the cases, so these checks look back over the whole table. The
  // line with nothing after "msg" belongs to the 404 whose body was over the cap.
  EXPECT_TRUE(logged("info", "Received HTTP code from router: 404 with msg nothing here"));
  EXPECT_TRUE(logged("info", "Received HTTP code from router: 404 with msg "));
  EXPECT_TRUE(logged("error", "HTTP Error body: <html>oops</html>"));
  EXPECT_TRUE(logged("error", "Router did not send cookie or server location"));
}

TEST_F(DiscoveryTest, MovedReplacesTheManagementURLWithSchemeAndHost) {
  server.Respond([](const ReceivedRequest&) {
    return RawAnswer(301, "", {{"Location", "HTTPS://moved.example:9443/elsewhere?x=1"}});
  });
  // A move is reported as an error with code 301 even though the new URL has been taken over;
  // connect uses that to discover again.
  ASSERT_FALSE(discover());
  // Path and query are dropped, and the scheme keeps the spelling the server sent.
  EXPECT_EQ(config.managementURL, "HTTPS://moved.example:9443");

  // A Location that names no server leaves the URL alone.
  const std::string before = config.managementURL = server.URL();
  server.Respond([](const ReceivedRequest&) { return RawAnswer(301, "", {{"Location", "/relative/path"}}); });
  ASSERT_FALSE(discover());
  EXPECT_EQ(config.managementURL, before);
}

TEST_F(DiscoveryTest, UnansweredRequestsAreConnectionErrors) {
  // Short enough that the server that never answers costs the test 300 ms.
  AgentTestAccess::timing(*agent).discoveryLimit = std::chrono::milliseconds(300);
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The changes add up: the server stays silent after the first case, which does not matter
  // because the later ones point the agent elsewhere. The last URL opens an IPv6 bracket without
  // closing it.
  const Case cases[] = {
      {"never answers", [&] { server.SetBehaviour(Behaviour::neverAnswer); }},
      {"unreachable", [&] { config.managementURL = "http://127.0.0.1:1"; }},
      {"bad URL", [&] { config.managementURL = "http://[::1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    fs::resize_file(logSettings.file, 0);
    auto found = discover();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Code(), 502);
    // The caller gets the bare prefix whatever went wrong; the cause is found in the log line
    // checked below.
    EXPECT_EQ(found.error().Message(), "Connection Error...");
    const auto entries = logs();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) {
      return e.level == "error" && e.msg.starts_with("Router connect error: ");
    }));
  }
}

// The onboarding token is a credential: however discovery fails, it shows in
// no error text, no log line and no status file, while the request's URL is
// still named for the operator. The token is sent unescaped, so one holding
// '&' or '#' must not split into pairs that escape the redaction.
TEST_F(DiscoveryTest, OnboardingTokenAppearsInNoErrorLogOrStatus) {
  // A piece found inside both tokens, so a token that is only partly hidden is caught as well. In
  // the second token, splitting at '&' would produce a pair named S3CR3T.
  constexpr std::string_view kSecret = "S3CR3T";
  const std::string shownAccount = "&vantrelId=acct-7:REDACTED";
  http::testing::RefusedPort closed(io);
  const auto closedPort = closed.Port();
  // A plain peer that answers a TLS hello as an HTTP server would.
  boost::asio::ip::tcp::acceptor plain(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket plainPeer(io);
  plain.async_accept(plainPeer, [&plainPeer](boost::system::error_code ec) {
    if (ec) return;
    // Static because the asynchronous write returns before the bytes are sent and needs its buffer
    // to live until then.
    static const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    boost::asio::async_write(plainPeer, boost::asio::buffer(answer), [](boost::system::error_code, std::size_t) {});
  });
  // This CA is put neither in the agent's certificates directory nor among the system's roots, so
  // the handshake has to fail.
  const auto untrustedPKI = http::testing::MakeTestPKI("DNS:localhost,IP:127.0.0.1");
  TestServer untrusted(io, "127.0.0.1", http::testing::ServerTLSContext(untrustedPKI));

  struct Case {
    std::string name;
    std::string managementURL;
    std::string cookieFile;  // none when empty
    std::string status;      // the error the status file records
    bool requestFailed;      // else answered
  };
  // The failures occur at different stages: connecting, waiting, the TLS handshake, building the
  // Cookie header, and parsing the URL. The last case is answered, so it checks the ordinary error
  // path and expects no "Router connect error" line.
  const Case cases[] = {
      {"refused", fmt::format("http://127.0.0.1:{}", closedPort), "", "Connection Error...", true},
      {"time limit", server.URL(), "", "Connection Error...", true},
      {"tls against a plain peer", fmt::format("https://127.0.0.1:{}", plain.local_endpoint().port()), "",
       "Connection Error...", true},
      {"untrusted certificate", untrusted.URL(), "", "Connection Error...", true},
      {"cookie file with a line break", server.URL(), "SRV=abc\nx", "Connection Error...", true},
      {"URL that does not parse", "http://[::1", "", "Connection Error...", true},
      {"error status", server.URL(), "", "Connection Error...404 Not Found", false},
  };
  config.vantrelId = "acct-7";
  for (const std::string token : {"tok-S3CR3T-4b9d", "tok&S3CR3T=1#4b9d&x"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " " + token);
      // Several cases share this server, so its behaviour is set again each time and the silent
      // one does not carry over.
      server.SetBehaviour(c.name == "time limit" ? Behaviour::neverAnswer : Behaviour::answer);
      server.Respond([](const ReceivedRequest&) { return RawAnswer(404, "nothing here"); });
      fs::remove(cookieFile());
      if (!c.cookieFile.empty()) std::ofstream(cookieFile()) << c.cookieFile;
      // A file left by the previous round would already contain "Reconnecting in" and end the
      // polling loop below too early.
      fs::remove(dataDir / "status.json");
      agent = std::make_shared<Agent>(io.get_executor(), dataDir.string(), certsDir.string(),
                                      std::make_shared<FakeSystem>(), nullptr);
      // Init gets a URL that works, and the case's own URL is put in afterwards. This way the
      // failure arises in discovery and not in Init.
      config.managementURL = server.URL();
      ASSERT_TRUE(init());
      config.managementURL = c.managementURL;
      AgentTestAccess::timing(*agent).discoveryLimit = std::chrono::milliseconds(300);
      fs::resize_file(logSettings.file, 0);

      // connect records the failure and announces its wait; the wait is then
      // ended as a signal would end it.
      std::optional<Expected<void>> connected;
      // The coroutine refers to locals of this loop body, so the code below keeps the loop turning
      // until connected has a value.
      auto connecting = [&]() -> boost::asio::awaitable<void> {
        connected.emplace(co_await AgentTestAccess::connect(*agent, token));
      };
      boost::asio::co_spawn(io, connecting, boost::asio::detached);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Reads the file as plain text because it may not exist yet: fileText then yields an empty
      // string, whereas status() would fail to parse it.
      while (fileText(dataDir / "status.json").find("Reconnecting in") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline)
        io.run_for(std::chrono::milliseconds(10));
      // Taken before Disconnect, which can write the status anew. Both this text and the later one
      // are searched for the token.
      const std::string statusText = fileText(dataDir / "status.json");
      boost::asio::co_spawn(io, agent->Disconnect("test"), boost::asio::detached);
      while (!connected && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(10));

      ASSERT_TRUE(connected);
      ASSERT_FALSE(*connected);
      // The error is still the one from discovery, not one about the interrupted wait.
      EXPECT_EQ(connected->error().Message(), c.status);
      EXPECT_THAT(statusText, HasSubstr(c.status));
      EXPECT_THAT(statusText, Not(HasSubstr(kSecret)));
      EXPECT_THAT(fileText(dataDir / "status.json"), Not(HasSubstr(kSecret)));
      const std::string log = logText();
      EXPECT_THAT(log, Not(HasSubstr(kSecret)));
      EXPECT_THAT(log, HasSubstr("Connecting to router: "));
      // The log must still show which URL failed, with the account readable and the token replaced
      // by REDACTED.
      if (c.requestFailed) {
        const auto entries = logs();
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const LogEntry& e) {
          return e.level == "error" && e.msg.starts_with("Router connect error: ") &&
                 e.msg.find(shownAccount) != std::string::npos;
        })) << log;
      }
    }
  }
}

TEST_F(DiscoveryTest, IdentityFailuresAreConfigurationErrors) {
  // The serial number is asked for and checked before any request goes out, and its failure counts
  // as code 400, which halts connect.
  controller->serialNo = Error("no serial");
  auto found = discover();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Code(), 400);
  EXPECT_EQ(found.error().Message(), "Invalid Configuration...Error while fetching serialNo");

  // The serial number works again, so the next failure can come only from the MAC.
  controller->serialNo = std::string("SN-1");
  controller->mac = Error("no mac");
  found = discover();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), "Invalid Configuration...Error while fetching mac");
  // Neither failure reached the network.
  EXPECT_TRUE(server.Requests().empty());

  // No MAC known: the serial number stands in for it.
  controller->mac = qzerrors::ErrNotImplemented("Function only supported on onboard");
  server.Respond([](const ReceivedRequest&) { return redirect("SRV=abc", "https://ws.example/ws"); });
  ASSERT_TRUE(discover());
  EXPECT_THAT(server.Requests().back().target, HasSubstr("&mac=SN-1&"));
}

// serverConnect's checks and the WebSocket URL it builds; the dial itself
// goes to a closed port.
TEST_F(DiscoveryTest, ServerLocationBecomesTheWebSocketURL) {
  // Discovery does not run in this test, so the identity it would have stored is filled in by
  // hand.
  AgentTestAccess::management(*agent).serialNo = "SN-1";
  AgentTestAccess::management(*agent).mac = "AA:BB:CC:DD:EE:FF";
  // The cookie pair is used as the first query parameter, with no '&' before it, unlike in the
  // discovery request.
  const std::string query = "?SRV=abc&type=Dravik&serialNo=SN-1&mac=AA:BB:CC:DD:EE:FF&mode=e2e&deployment=onboard";
  struct Case {
    std::string location;
    std::string message;
    std::string url;  // logged before dialling
  };
  // https becomes wss and http becomes ws, whatever the case of the letters. A well-formed
  // location with another scheme is unsupported; one with no "://" or with two of them is a bad
  // URL, and the message repeats it.
  const Case cases[] = {
      {"https://127.0.0.1:1/ws", "Connection Error...", "wss://127.0.0.1:1/ws" + query},
      {"HTTP://127.0.0.1:1/ws", "Connection Error...", "ws://127.0.0.1:1/ws" + query},
      {"ftp://127.0.0.1/ws", "Internal Error...Unsupported protocol", ""},
      {"127.0.0.1:1/ws", "Internal Error...Bad Server URL 127.0.0.1:1/ws", ""},
      {"https://a://b", "Internal Error...Bad Server URL https://a://b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    fs::resize_file(logSettings.file, 0);
    auto opened = run(AgentTestAccess::serverConnect(*agent, c.location, "SRV=abc"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), c.message);
    // Locations refused by the checks have no URL here, because they fail before one is built.
    if (!c.url.empty()) {
      EXPECT_TRUE(logged("info", "Connecting to Server: " + c.url));
    }
  }

  // The location is valid this time, so the failure can come only from the controller's address.
  controller->addresses = Error("no address");
  auto opened = run(AgentTestAccess::serverConnect(*agent, "https://127.0.0.1:1/ws", "SRV=abc"));
  ASSERT_FALSE(opened);
  // The caller sees a general message; the controller's own reason goes to the log.
  EXPECT_EQ(opened.error().Message(), "Internal Error...Unable to fetch the management IP address of controller");
  EXPECT_TRUE(logged("error", "Error while fetching management IP Address of controllerno address"));
}

// connect's waits, shortened: one second of the back-off lasts a millisecond.
class BackoffTest : public DiscoveryTest {
 protected:
  // The base SetUp has to come first, as it creates the agent whose timing is changed here.
  // Announced waits are still written in whole seconds, so a wait logged as 300 seconds takes 300
  // ms.
  void SetUp() override {
    DiscoveryTest::SetUp();
    AgentTestAccess::timing(*agent).backoffSecond = std::chrono::milliseconds(1);
  }
  // Runs connect with discovery answered by `answer` (given the request's
  // number, from 1) until request `requests`, whose answer halts the agent.
  Expected<void> connectUntil(std::size_t requests, std::function<std::string(std::size_t)> answer) {
    server.Respond([this, requests, answer](const ReceivedRequest&) {
      // Counts the server's requests since it was created, not since this call; a test that calls
      // this repeatedly must add what is already there.
      const auto n = server.Requests().size();
      return n >= requests ? RawAnswer(503, R"({"error":{"code":400,"message":"halt"}})") : answer(n);
    });
    return run(AgentTestAccess::connect(*agent, ""));
  }
};

TEST_F(BackoffTest, FailedDiscoveryWaitsShortThenLongAndStartsOver) {
  std::optional<boost::json::object> recordBeforeSecond;
  auto result = connectUntil(8, [&](std::size_t n) {
    // By the second request the first failure has been recorded and its wait is over, so this is
    // what an operator would have seen meanwhile.
    if (n == 2) recordBeforeSecond = status();
    return RawAnswer(404, "");
  });
  ASSERT_FALSE(result);
  const auto waits = announcedWaits("Reconnecting in ");
  // A short wait is 60 seconds plus a random part of 0 to 19, a long one 300 plus the same.
  const auto isShort = AllOf(Ge(60), Le(79));
  const auto isLong = AllOf(Ge(300), Le(319));
  // Three short waits, then a long one, after which the count starts over and three short ones
  // follow.
  EXPECT_THAT(waits, ElementsAre(isShort, isShort, isShort, isLong, isShort, isShort, isShort));

  ASSERT_TRUE(recordBeforeSecond);
  EXPECT_EQ(recordBeforeSecond->at("status"), "Discovering Orbistra");
  EXPECT_EQ(recordBeforeSecond->at("error").at("message"), "Connection Error...404 Not Found");
}

TEST_F(BackoffTest, WaitsBySituation) {
  struct Case {
    std::string name;
    reconnectTiming serverTiming;
    std::string answer;
    // The inclusive bounds for each wait announced in the case, in seconds.
    int low;
    int high;
  };
  // A 429 waits exactly 300 seconds from the first attempt on. With timing from the server the
  // random part stays below the delta: 30 and 10 give 30 to 39. A delta of zero or less adds
  // nothing.
  const Case cases[] = {
      {"429 waits long without random part", {}, RawAnswer(429, ""), 300, 300},
      {"server timing", {std::chrono::seconds(30), 10}, RawAnswer(404, ""), 30, 39},
      {"server timing without delta", {std::chrono::seconds(30), 0}, RawAnswer(404, ""), 30, 30},
      {"server timing with a negative delta", {std::chrono::seconds(30), -5}, RawAnswer(404, ""), 30, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's timing and the retry count are kept in the agent, so each case starts with a
    // new one.
    agent = std::make_shared<Agent>(io.get_executor(), dataDir.string(), certsDir.string(),
                                    std::make_shared<FakeSystem>(), nullptr);
    ASSERT_TRUE(init());
    AgentTestAccess::timing(*agent).backoffSecond = std::chrono::milliseconds(1);
    agent->SetReconnectTiming(c.serverTiming);
    fs::resize_file(logSettings.file, 0);
    const std::string answer = c.answer;
    // Requests add up over the cases: if five have been made, the halt comes at the tenth. Each
    // case thus has four plain answers and four waits.
    ASSERT_FALSE(connectUntil(server.Requests().size() + 5, [answer](std::size_t) { return answer; }));
    // The fourth wait would be a long one by default; the bounds show that the server's timing
    // replaces that as well.
    EXPECT_THAT(announcedWaits("Reconnecting in "), Each(AllOf(Ge(c.low), Le(c.high))));
    // Each also accepts an empty list, so the number of waits is checked separately.
    EXPECT_EQ(announcedWaits("Reconnecting in ").size(), 4u);
  }
}

// The halt depends on the code in the payload, not on the HTTP status: the 503 alone would have
// been retried.
TEST_F(BackoffTest, CodeFourHundredHaltsWithoutWaiting) {
  server.Respond([](const ReceivedRequest&) {
    return RawAnswer(503, R"({"error":{"level":"fatal","message":"unknown device","code":400}})");
  });
  auto result = run(AgentTestAccess::connect(*agent, ""));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Code(), 400);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(agent->State(), kNotConnected);
  EXPECT_EQ(status().at("error").at("message"), "Invalid Configuration...unknown device");
  EXPECT_TRUE(announcedWaits("Reconnecting in ").empty());
}

TEST_F(BackoffTest, MovedRediscoversAtOnceAndFailedConnectionsCountTowardsTheLongWait) {
  // A second server on the same loop, standing for the place the agent is sent to.
  TestServer moved(io);
  server.Respond([&](const ReceivedRequest&) { return RawAnswer(301, "", {{"Location", moved.URL("/x")}}); });
  // The new server hands out a location the agent cannot use, then fails.
  moved.Respond([&](const ReceivedRequest&) {
    // Request 1 yields a location that serverConnect refuses, which is tried three times with a
    // short wait after each. Request 2 is the discovery that follows and gets a 404, leading to
    // one long wait. Request 3 halts the loop.
    switch (moved.Requests().size()) {
      case 1: return redirect("SRV=abc", "ftp://127.0.0.1/ws");
      case 2: return RawAnswer(404, "");
      default: return RawAnswer(503, R"({"error":{"code":400,"message":"halt"}})");
    }
  });
  auto result = run(AgentTestAccess::connect(*agent, ""));
  ASSERT_FALSE(result);

  // One request here, with no wait announced for it: the move is followed at once.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(moved.Requests().size(), 3u);
  // The path "/x" of the Location is not kept.
  EXPECT_EQ(config.managementURL, moved.URL());
  const auto isShort = AllOf(Ge(60), Le(79));
  EXPECT_THAT(announcedWaits("Reconnecting Server in "), ElementsAre(isShort, isShort, isShort));
  // Retries were used up by the connection attempts: discovery now waits long.
  EXPECT_THAT(announcedWaits("Reconnecting in "), ElementsAre(AllOf(Ge(300), Le(319))));
  EXPECT_TRUE(logged("error", "Internal Error...Unsupported protocol"));
}

// Trust: the default management host is reached only with the certificates
// directory; any other host also with the system's roots. "The system's
// roots" are a test CA, in a bundle named by SSL_CERT_FILE or in a hashed
// directory named by SSL_CERT_DIR.
class TrustTest : public ConnFixture {
 protected:
  // Made once for the whole suite and shared by its tests. The first two are issued for the same
  // names, so they differ only in which CA signed them. The third has a CA that SetUp puts in the
  // certificates directory, so its server can fail only because of the name.
  static void SetUpTestSuite() {
    systemPKI = new http::testing::TestPKI(http::testing::MakeTestPKI("DNS:localhost,IP:127.0.0.1"));
    certsDirPKI = new http::testing::TestPKI(http::testing::MakeTestPKI("DNS:localhost,IP:127.0.0.1"));
    otherNamePKI = new http::testing::TestPKI(http::testing::MakeTestPKI("DNS:other.example"));
  }
  static void TearDownTestSuite() {
    delete systemPKI;
    delete certsDirPKI;
    delete otherNamePKI;
  }
  void SetUp() override {
    ConnFixture::SetUp();
    // Done before a test calls init, which is when the agent settles its trust; a bundle named
    // later would have no effect on it.
    rootsInBundle();
    // The certificates directory: the CA among a key and a note.
    std::ofstream(certsDir / "a-note.txt") << "not a certificate";
    // A private key comes before the certificate in the same file, so the loader has to skip it
    // and still find the CA.
    std::ofstream(certsDir / "ca.pem") << certsDirPKI->serverKey << "\n" << certsDirPKI->caCert;
    std::ofstream(certsDir / "other.pem") << otherNamePKI->caCert;
  }
  // The variables belong to the whole process and would otherwise reach the tests that run next.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    ConnFixture::TearDown();
  }

  // The system's roots as a bundle file named by SSL_CERT_FILE.
  void rootsInBundle() {
    const auto bundle = root / "system-roots.pem";
    std::ofstream(bundle) << systemPKI->caCert;
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (root / "no-such-dir").c_str(), 1);
  }

  // The system's roots as a directory of files named by subject hash, the
  // way the system's own roots are found.
  void rootsInHashedDirectory() {
    const auto dir = root / "system-roots";
    fs::create_directories(dir);
    // The BIO reads straight from the string without copying it, so the string must not change
    // until the BIO is freed.
    BIO* bio = BIO_new_mem_buf(systemPKI->caCert.data(), static_cast<int>(systemPKI->caCert.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // OpenSSL looks for a CA by the hash of its subject name, written as eight hex digits with a
    // number after the dot that tells apart equal hashes. The file name below follows that form,
    // with 0 for the first.
    const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(ca), nullptr, nullptr, nullptr);
    X509_free(ca);
    BIO_free(bio);
    std::ofstream(dir / fmt::format("{:08x}.0", hash)) << systemPKI->caCert;
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  }

  static inline http::testing::TestPKI* systemPKI = nullptr;
  static inline http::testing::TestPKI* certsDirPKI = nullptr;
  static inline http::testing::TestPKI* otherNamePKI = nullptr;
};

TEST_F(TrustTest, DefaultHostTrustsOnlyTheCertificatesDirectory) {
  struct Case {
    std::string name;
    std::string managementURL;
    const http::testing::TestPKI* serverPKI;
    bool trusted;
  };
  // Leaving out the scheme does not make it another host: the default name is still recognised and
  // the system's roots stay unused. In the last case the CA is in the directory, so the refusal is
  // due to the name in the certificate.
  const Case cases[] = {
      {"default host, CA in the directory", "https://cloud.orbistra-mgmt.net", certsDirPKI, true},
      {"default host, system CA", "https://cloud.orbistra-mgmt.net", systemPKI, false},
      {"default host with scheme omitted, system CA", "cloud.orbistra-mgmt.net", systemPKI, false},
      {"other host, CA in the directory", "https://mgmt.example.test", certsDirPKI, true},
      {"other host, system CA", "https://mgmt.example.test", systemPKI, true},
      {"other host, name not in the certificate", "https://mgmt.example.test", otherNamePKI, false},
  };
  // Servers stay until the end: one destroyed between runs of the loop
  // would leave work behind on it.
  std::list<TestServer> servers;
  // The table runs once for each way of supplying the system's roots, since the agent must honour
  // both.
  for (const bool hashed : {false, true}) {
    // Comes before the new agent's Init, which takes its roots from whatever the environment names
    // then.
    hashed ? rootsInHashedDirectory() : rootsInBundle();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (hashed ? ", system roots in their hashed directory" : ", system roots in a bundle"));
      agent = std::make_shared<Agent>(io.get_executor(), dataDir.string(), certsDir.string(),
                                      std::make_shared<FakeSystem>(), nullptr);
      config.managementURL = c.managementURL;
      ASSERT_TRUE(init());
      // The trust is fixed at Init; the request then goes to the local server.
      auto& server = servers.emplace_back(io, "127.0.0.1", http::testing::ServerTLSContext(*c.serverPKI));
      server.Respond([](const ReceivedRequest&) { return redirect("SRV=abc", "https://ws.example/ws"); });
      config.managementURL = server.URL();
      fs::resize_file(logSettings.file, 0);

      auto found = run(AgentTestAccess::routerConnect(*agent, ""));
      EXPECT_EQ(found.has_value(), c.trusted);
      if (!c.trusted && !found) {
        EXPECT_EQ(found.error().Code(), 502);
        // The handshake was broken off, so no request, and with it no identity, was sent.
        EXPECT_TRUE(server.Requests().empty());
      }
    }
  }
}

TEST_F(TrustTest, UnreadableCertificatesDirectoryIsLoggedAndTrustsNothing) {
  // The agent gets this path when it is constructed, so the one made in SetUp is replaced.
  certsDir = root / "missing";
  agent = std::make_shared<Agent>(io.get_executor(), dataDir.string(), certsDir.string(),
                                  std::make_shared<FakeSystem>(), nullptr);
  config.managementURL = "https://cloud.orbistra-mgmt.net";
  // Init succeeds all the same: the missing directory is logged, and its effect shows in the
  // connection below.
  ASSERT_TRUE(init());
  EXPECT_TRUE(logged("error", "open " + certsDir.string() + ": no such file or directory"));
  // This server's CA is among the system's roots that SetUp named. The refusal below therefore
  // shows that the default host does not fall back to them when its own directory cannot be read.
  TestServer server(io, "127.0.0.1", http::testing::ServerTLSContext(*systemPKI));
  config.managementURL = server.URL();
  auto found = run(AgentTestAccess::routerConnect(*agent, ""));
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace dravik::agent

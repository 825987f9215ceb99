/*
 * Checks how the adapter turns a path, a method and a body into a request, and what the caller and
 * the log see when that fails. A path goes to the API service, to a named auxiliary service or to
 * the agent API inside the adapter, depending on how it begins. The tests build an adapter with a
 * deployment and base URLs, call it through invokeAPI, and compare the reply with what the local
 * test server received. Connection and request counts show when nothing was sent. Building an
 * onboard adapter itself contacts the server, so such counts are taken after the adapter exists.
 */
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "tests/e2e/e2e_fixture.hpp"

namespace dravik::e2e::testing {
namespace {

using namespace std::chrono_literals;
using http::testing::Behaviour;
using http::testing::RawAnswer;
using ::testing::Contains;
using ::testing::ElementsAre;

TEST_F(E2ETest, InitDerivesBaseURLsFromTheDeployment) {
  struct Case {
    const char* deployment;
    const char* configured;
    const char* apiServiceURL;
    const char* streamingAPIURL;
  };
  // Without a configured URL, the onboard API address carries the path /internal and the streaming
  // address doesn't, while the external deployment uses one address for both. A configured URL
  // replaces both as it stands, including a path such as /base.
  const Case cases[] = {
      {"onboard", "", "http://[::1]:8080/internal", "http://[::1]:8080"},
      {"external", "", "http://api_service:8080", "http://api_service:8080"},
      {"onboard", "http://10.0.0.5:9000", "http://10.0.0.5:9000", "http://10.0.0.5:9000"},
      {"external", "http://api:8081/base", "http://api:8081/base", "http://api:8081/base"},
  };
  // The default addresses may belong to anything on this machine: no request
  // of the start-up may reach them.
  ctx->Cancel();
  for (const auto& c : cases) {
    auto e2e = adapter(c.deployment, c.configured);
    EXPECT_EQ(e2e->APIServiceURL(), c.apiServiceURL) << c.deployment << " " << c.configured;
    EXPECT_EQ(e2e->StreamingAPIURL(), c.streamingAPIURL) << c.deployment << " " << c.configured;
    EXPECT_EQ(e2e->Mode(), "e2e");
  }
}

TEST_F(E2ETest, APIPathsGoToTheAPIServiceWithTheMethodInCapitals) {
  struct Case {
    const char* path;
    const char* method;
    std::string body;
    std::string head;  // what the server receives, {} standing for its host and port
  };
  // The path is appended to the base URL's path with its query kept, so /api/v2/getNode becomes
  // /internal/api/v2/getNode. A body is sent with GET too, and its length is counted in bytes:
  // {"name":"n1"} has 13. An empty body gets no Content-Length header.
  const Case cases[] = {
      {"/api/v2/getTopology", "GET", "", "GET /internal/api/v2/getTopology HTTP/1.1\r\nHost: {}\r\n\r\n"},
      {"/api/v2/getNode", "post", R"({"name":"n1"})",
       "POST /internal/api/v2/getNode HTTP/1.1\r\nHost: {}\r\nContent-Length: 13\r\n\r\n"},
      {"/local/getAggrLinkStats", "Get", R"(["aa:bb"])",
       "GET /internal/local/getAggrLinkStats HTTP/1.1\r\nHost: {}\r\nContent-Length: 9\r\n\r\n"},
      // Two pieces only: not an agent resource.
      {"/agent", "get", "", "GET /internal/agent HTTP/1.1\r\nHost: {}\r\n\r\n"},
      {"/api/v2/getTopology?x=1", "get", "", "GET /internal/api/v2/getTopology?x=1 HTTP/1.1\r\nHost: {}\r\n\r\n"},
  };
  // Answers with the target it received, so a reply can be matched to its own request.
  api.Respond([](const auto& request) { return RawAnswer(200, "answer to " + request.target); });
  const std::string host = fmt::format("127.0.0.1:{}", api.Port());
  for (const char* deployment : {"onboard", "external"}) {
    auto e2e = adapter(deployment, api.URL("/internal"));
    for (const auto& c : cases) {
      auto response = invokeAPI(*e2e, c.path, c.method, c.body);
      ASSERT_TRUE(response) << c.path << ": " << response.error().Message();
      EXPECT_EQ(response->status, 200u);
      // The format string comes from the table and is not known at compile time, so fmt needs it
      // wrapped in runtime. The whole head is compared, so an added header would fail the test.
      EXPECT_EQ(api.Requests().back().head, fmt::format(fmt::runtime(c.head), host)) << deployment;
      EXPECT_EQ(api.Requests().back().body, c.body);
      EXPECT_EQ(response->body, "answer to " + api.Requests().back().target);
      // This has to be the last entry, so a successful call logs nothing after it. The path
      // appears as the caller gave it.
      EXPECT_EQ(logs().back(),
                (LogEntry{"debug", "e2e controller URI: " + api.URL("/internal") + c.path + " data: " + c.body}));
    }
  }
}

TEST_F(E2ETest, NanoServicesOnTheExternalDeployment) {
  auto e2e = adapter("external", "", {{"scanService", api.URL()}, {"newService", api.URL("/base")}});
  // The prefix and the service name are cut off and the rest is appended to the service's URL.
  // With the base /base, /nano/newService/api/v1/query?q=up becomes /base/api/v1/query?q=up. With
  // nothing after the name, the target is /. A double slash inside the rest is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"/nano/scanService", "GET / HTTP/1.1"},
      {"/nano/scanService/", "GET / HTTP/1.1"},
      {"/nano/newService/api/v1/query?q=up", "GET /base/api/v1/query?q=up HTTP/1.1"},
      {"/nano/newService/a//b", "GET /base/a//b HTTP/1.1"},
  };
  for (auto [path, requestLine] : cases) {
    auto response = invokeAPI(*e2e, path, "get");
    ASSERT_TRUE(response) << path << ": " << response.error().Message();
    // Compares the request line alone, cut at the first line break.
    EXPECT_EQ(api.Requests().back().head.substr(0, api.Requests().back().head.find("\r\n")), requestLine);
  }
}

TEST_F(E2ETest, NanoServiceLookup) {
  struct Case {
    const char* deployment;
    std::map<std::string, std::string> configured;
    const char* name;
    std::string result;  // URL, or the error's text
  };
  // A configured entry replaces the default of the same name or adds a new one, and the other
  // defaults stay. Names are matched with their letter case, so ScanService is unknown. The
  // deployment is checked as well: onboard, even a configured service is refused.
  const Case cases[] = {
      {"external", {}, "scanService", "http://scan_service:8080"},
      {"external", {}, "prometheusService", "http://prometheus:9090"},
      {"external", {}, "networkTestService", "http://network_test:8080"},
      {"external", {}, "defaultRoutesService", "http://default_routes_service:8080"},
      {"external", {{"scanService", "http://scan:1"}}, "scanService", "http://scan:1"},
      {"external", {{"scanService", "http://scan:1"}}, "prometheusService", "http://prometheus:9090"},
      {"external", {{"newService", "http://new:2"}}, "newService", "http://new:2"},
      {"external", {}, "newService", "newService service not a valid service"},
      {"external", {}, "ScanService", "ScanService service not a valid service"},
      {"onboard",
       {{"scanService", "http://scan:1"}},
       "scanService",
       "scanService service only applicable on external deployment"},
  };
  for (const auto& c : cases) {
    auto e2e = adapter(c.deployment, "", c.configured);
    auto url = E2ETestAccess::getNanoServiceURL(*e2e, c.name);
    // The URL and the error text share one column, so a lookup that fails where it should succeed
    // shows its message in the output.
    EXPECT_EQ(url ? *url : url.error().Message(), c.result) << c.deployment << " " << c.name;
  }
}

TEST_F(E2ETest, FailedNanoLookupsSendNothing) {
  // The last path is split after the service name, so the error quotes the rest without its
  // leading slash.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"onboard", "/nano/scanService/x", "scanService service only applicable on external deployment"},
      {"onboard", "/nano/prometheusService", "prometheusService service only applicable on external deployment"},
      {"external", "/nano/unknownService/x", "unknownService service not a valid service"},
      {"external", "/nano/scanService/../../x", R"(API path "../../x" holds a "." or ".." segment)"},
  };
  for (auto [deployment, path, message] : cases) {
    // The service is configured with the test server's address in each case, so a request sent by
    // mistake would show up as a connection.
    auto e2e = adapter(deployment, api.URL(), {{"scanService", api.URL()}});
    const auto connections = api.Connections();  // the onboard start-up asks for the device description
    auto response = invokeAPI(*e2e, path, "GET");
    ASSERT_FALSE(response) << path;
    EXPECT_EQ(response.error().Message(), message);
    EXPECT_EQ(logs().back(), (LogEntry{"error", message}));
    EXPECT_EQ(api.Connections(), connections);
  }
}

TEST_F(E2ETest, AgentPathsReachTheAgentAPIAndNeverFail) {
  auto e2e = adapter("external", api.URL(), {{"scanService", api.URL()}});
  struct Case {
    const char* path;
    const char* method;
    unsigned status;
    // The entries the call adds to the log, in order and with no others. An agent error reaches
    // the caller as a status with an empty body; its text is found here alone.
    std::vector<LogEntry> logged;
  };
  // An unsupported resource gives 404 and two entries, the first naming the path without its
  // query. A failing command or a path that can't be parsed gives 400 and one entry.
  const Case cases[] = {
      {"/agent/sys/unknown",
       "get",
       404,
       {{"error", "Resource /agent/sys/unknown is not supported"},
        {"error", "Internal error BAD Request: API not supported"}}},
      {"/agent/",
       "POST",
       404,
       {{"error", "Resource /agent/ is not supported"}, {"error", "Internal error BAD Request: API not supported"}}},
      {"/agent/sys/unknown?verbose=1",
       "get",
       404,
       {{"error", "Resource /agent/sys/unknown is not supported"},
        {"error", "Internal error BAD Request: API not supported"}}},
      // The agent part of an auxiliary-service path is the agent's too.
      {"/nano/scanService//agent/sys/routes", "get", 400, {{"error", "Internal error no host commands in this test"}}},
      {"/agent/a b", "get", 400, {{"error", "Internal error parse \"/agent/a b\": leftover"}}},
  };
  for (const auto& c : cases) {
    // The log keeps growing over the cases, so its size marks where this call's entries begin.
    const auto before = logs().size();
    auto response = invokeAPI(*e2e, c.path, c.method, "{}");
    ASSERT_TRUE(response) << c.path << ": " << response.error().Message();
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->body, "") << c.path;
    // Kept in one local vector, so both iterators below belong to the same container.
    const auto entries = logs();
    EXPECT_EQ(std::vector<LogEntry>(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()), c.logged)
        << c.path;
  }
  // Zero can be expected outright because an external adapter, unlike an onboard one, doesn't
  // contact the server when it is built.
  EXPECT_EQ(api.Connections(), 0) << "nothing goes to the controller";
}

TEST_F(E2ETest, StatusOtherThan200IsBadStatusWithoutBody) {
  auto e2e = adapter("onboard", api.URL("/internal"));
  // Even 204 counts as a failure, since 200 is the one status accepted. The redirect points back
  // to this same server, so following it would raise the request count by two instead of one.
  for (unsigned status : {404u, 500u, 302u, 204u}) {
    api.Respond([status, this](const auto&) {
      return RawAnswer(status, "{\"error\":\"no\"}", {{"Location", api.URL("/internal/elsewhere")}});
    });
    const auto before = api.Requests().size();
    auto response = invokeAPI(*e2e, "/api/v2/getTopology", "GET");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Message(), fmt::format("Bad Status: {}", status));
    EXPECT_EQ(logs().back(), (LogEntry{"error", fmt::format("Bad Status: {}", status)}));
    EXPECT_EQ(api.Requests().size(), before + 1) << "no redirect followed";
  }
}

TEST_F(E2ETest, TransportFailuresAreLoggedAndReturned) {
  auto e2e = adapter("onboard", api.URL("/internal"));
  // Promises 50 bytes but delivers the five of "short", so the client meets the end of the
  // connection in the middle of the body.
  api.Respond([](const auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"); });
  auto response = invokeAPI(*e2e, "/api/v2/getTopology", "GET");
  ASSERT_FALSE(response);
  const std::string message = fmt::format("GET \"{}\": read: partial message", api.URL("/internal/api/v2/getTopology"));
  EXPECT_EQ(response.error().Message(), message);
  EXPECT_EQ(logs().back(), (LogEntry{"error", message}));

  // Glued to a base URL without a path, "@host" would be read as user
  // information followed by another host.
  auto bare = adapter("onboard", api.URL());
  // Taken after the second adapter is built, as its start-up connects to the server too.
  const auto connections = api.Connections();
  response = invokeAPI(*bare, "@127.0.0.2:1/api", "GET");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Message(), "API path \"@127.0.0.2:1/api\" does not begin with \"/\"");
  EXPECT_EQ(logs().back(), (LogEntry{"error", response.error().Message()}));
  EXPECT_EQ(api.Connections(), connections);

  // Dot segments would climb out of the base URL's path.
  for (const char* path : {"/../admin", "/api/v2/./getTopology", "/api/%2e%2E/x", "/api/.%2e", "/api/%2E?q=1"}) {
    response = invokeAPI(*e2e, path, "GET");
    ASSERT_FALSE(response) << path;
    EXPECT_EQ(response.error().Message(), fmt::format(R"(API path "{}" holds a "." or ".." segment)", path));
  }
  // The count is still the one taken before the "@" path, so none of the refused paths led to a
  // connection.
  EXPECT_EQ(api.Connections(), connections);
}

TEST_F(E2ETest, AControllerThatNeverAnswersIsGivenUpAtTheLimit) {
  auto e2e = adapter("onboard", api.URL("/internal"));
  E2ETestAccess::setControllerCallLimit(*e2e, 300ms);
  // Set after the adapter is built, so the start-up request is still answered and the limit
  // applies to the call under test.
  api.SetBehaviour(Behaviour::neverAnswer);
  const auto started = std::chrono::steady_clock::now();
  auto response = invokeAPI(*e2e, "/api/v2/getTopology", "GET");
  ASSERT_FALSE(response);
  // The bound lies far above the 300 ms limit to allow for a slow machine, yet still catches a
  // call that goes on waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2200ms);
  EXPECT_EQ(response.error().Message(),
            fmt::format("GET \"{}\": time limit of 300 ms exceeded", api.URL("/internal/api/v2/getTopology")));
  EXPECT_FALSE(ctx->Done()) << "only the call ends";
}

TEST_F(E2ETest, RequestsEndWithTheAdaptersContext) {
  auto e2e = adapter("onboard", api.URL("/internal"));
  api.SetBehaviour(Behaviour::neverAnswer);
  // The timer runs on the same context as the request, so the cancellation comes about 200 ms into
  // the wait for an answer. It must stay in scope until the call returns, since destroying it
  // would cancel the wait.
  boost::asio::steady_timer cancel(io, 200ms);
  cancel.async_wait([this](boost::system::error_code) { ctx->Cancel(); });
  const auto started = std::chrono::steady_clock::now();
  auto response = invokeAPI(*e2e, "/api/v2/getTopology", "GET");
  ASSERT_FALSE(response);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2200ms);
  // The text differs from that of an exceeded time limit, which shows that the cancelled context
  // ended the call.
  const std::string message = fmt::format("GET \"{}\": request cancelled", api.URL("/internal/api/v2/getTopology"));
  EXPECT_EQ(response.error().Message(), message);
  EXPECT_EQ(logs().back(), (LogEntry{"error", message}));
}

}  // namespace
}  // namespace dravik::e2e::testing

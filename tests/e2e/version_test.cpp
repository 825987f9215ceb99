/*
 * Runs the adapter's Version() against a local HTTP server that answers from a table, then checks
 * the returned text, the bytes of the request and the log entries. The fixture supplies the
 * server, the io context and the captured log; one adapter serves a whole table while Respond
 * swaps the answer before each run. A failed fetch shows up as an empty version plus an error
 * entry.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "tests/e2e/e2e_fixture.hpp"

namespace dravik::e2e::testing {
namespace {

using http::testing::RawAnswer;
using ::testing::StartsWith;

// A string under vantrelVersion wins even when it is empty, so the fourth case gives "" and not
// RELEASE_M78, while the number 80 falls through to version.
TEST_F(E2ETest, VersionFromTheStatusDump) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"vantrelVersion":"RELEASE_M80","version":"RELEASE_M78"})", "RELEASE_M80"},
      {R"({"version":"RELEASE_M78","status":{}})", "RELEASE_M78"},
      {R"({"statusReports":{}})", ""},
      {R"({"vantrelVersion":"","version":"RELEASE_M78"})", ""},
      // Members of another type are passed over.
      {R"({"vantrelVersion":80,"version":"RELEASE_M78"})", "RELEASE_M78"},
      {R"({"vantrelVersion":null,"version":["RELEASE_M78"]})", ""},
  };
  auto e2e = adapter("onboard", api.URL("/internal"));
  for (auto [dump, version] : cases) {
    api.Respond([dump](const auto&) { return RawAnswer(200, dump); });
    EXPECT_EQ(http::testing::RunFor(io, e2e->Version()), version) << dump;
    EXPECT_EQ(api.Requests().back().head,
              fmt::format("GET /internal/api/v2/getCtrlStatusDump HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", api.Port()));
    // The debug entry is second to last because one more entry follows it in each run.
    const auto entries = logs();
    EXPECT_EQ(entries.at(entries.size() - 2), (LogEntry{"debug", "Fetching E2E Version"}));
  }
}

TEST_F(E2ETest, VersionIsEmptyWhenTheDumpCannotBeHad) {
  const std::pair<std::string, std::string> cases[] = {
      {RawAnswer(500, R"({"version":"RELEASE_M78"})"), "Error while fetching topology Bad Status: 500"},
      {RawAnswer(200, "not json"), "Error while fetching topology syntax error"},
      {RawAnswer(200, R"(["RELEASE_M78"])"), "Error while fetching topology the status dump is not a JSON object"},
      {"", "Error while fetching topology GET \"{}\": read: end of stream"},
  };
  auto e2e = adapter("onboard", api.URL("/internal"));
  for (const auto& [answer, logged] : cases) {
    api.Respond([&answer](const auto&) { return answer; });
    EXPECT_EQ(http::testing::RunFor(io, e2e->Version()), "") << answer;
    // The expected text is a run-time format string: the last case has a placeholder for the URL,
    // and fmt ignores the unused argument in the others.
    EXPECT_EQ(logs().back(),
              (LogEntry{"error", fmt::format(fmt::runtime(logged), api.URL("/internal/api/v2/getCtrlStatusDump"))}));
  }
}

}  // namespace
}  // namespace dravik::e2e::testing

// RPC pass-through against the controller simulator over real HTTP.
#include <gmock/gmock.h>

#include "tests/e2e/controller_sim_fixture.hpp"

namespace dravik::e2e::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests send a JSON request text through call() and mostly compare the reply as exact text,
// because the adapter must carry ids, data and controller answers through without re-encoding
// them.
class RPCTest : public ControllerSimTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ControllerSimTest::SetUp());
    // The deployment type matters: one test relies on monitor paths being refused on an onboard
    // system.
    e2e = adapter("onboard", sim.URL());
    // Discards whatever start-up sent, so that request counts and indexes in the tests begin at
    // zero.
    sim.ClearRequests();
  }

  // A value is the reply document, which may itself report a failed call. An error means that no
  // document could be made at all.
  Expected<std::string> call(const std::string& message) { return http::testing::RunFor(io, e2e->ExecRPC(message)); }

  std::unique_ptr<E2E> e2e;
};

// Texts a re-encoding would change: blanks, a trailing line feed, HTML
// characters, escapes and number spellings.
constexpr std::string_view kReply = "{ \"a\" : [1, 2.50, 1e2, \"<&>\", \"\\u00e9\"] }\n";

TEST_F(RPCTest, EmbedsTheReplyAndTheIdAsTheyCame) {
  struct Case {
    std::string idMember;  // as written in the request, empty for none
    std::string idOut;
  };
  // A missing id and an explicit null both give null. Blanks around a value are dropped, so " 1.50
  // " gives 1.50, but blanks inside an object or array stay.
  const Case cases[] = {
      {"", "null"},
      {R"(,"id":null)", "null"},
      {R"(,"id":7)", "7"},
      {R"(,"id": 1.50 )", "1.50"},
      {R"(,"id":"r-\u0031")", R"("r-\u0031")"},
      {R"(,"id":{ "k" : [true, null] })", R"({ "k" : [true, null] })"},
      {R"(,"id":[1,"x"])", R"([1,"x"])"},
  };
  // A scripted answer stays in force until it is replaced or cleared, so this one serves all the
  // calls of the loop.
  sim.ScriptPath("/api/v2/getTopology", sim::Fault::body(std::string(kReply)));
  for (const auto& c : cases) {
    auto reply = call(R"({"url":"/api/v2/getTopology","method":"get")" + c.idMember + "}");
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(*reply, R"({"result":{"message":)" + std::string(kReply) + R"(,"status":200},"id":)" + c.idOut +
                          R"(,"url":"/api/v2/getTopology"})");
  }
  const auto requests = sim.Requests();
  // Shows that each call made exactly one HTTP request, and makes the index below valid.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
}

TEST_F(RPCTest, SendsTheDataAsItsRawTextWithTheMethodInUpperCase) {
  // "data" comes before "url" here, so the adapter cannot depend on the order of the members.
  auto reply = call(R"({"id":1,"method":"pOsT","data":{ "name" : "node-0002" },"url":"/api/v2/getNode"})");
  ASSERT_TRUE(reply) << reply.error().Message();
  // The node comes from the simulator's own mesh, so only the start of the reply and the name are
  // checked.
  EXPECT_THAT(*reply, StartsWith(R"({"result":{"message":{)"));
  EXPECT_THAT(*reply, HasSubstr(R"("name":"node-0002")"));
  const auto requests = sim.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({ "name" : "node-0002" })");
}

// With nothing to embed, writing the member anyway would give "message": with no value, which is
// not valid JSON.
TEST_F(RPCTest, AnEmptyReplyLeavesTheMessageOut) {
  sim.ScriptPath("/api/v2/getTopology", sim::Fault::body(""));
  auto reply = call(R"({"url":"/api/v2/getTopology","method":"GET","id":"x"})");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, R"({"result":{"status":200},"id":"x","url":"/api/v2/getTopology"})");
}

// A failed call still yields a document with its id and url, so the caller can match it. "status"
// is 0 even when the controller answered 500; that number survives only in the error text.
TEST_F(RPCTest, FailedCallsAnswerWithAnErrorMember) {
  struct Case {
    std::string url;
    std::string error;
  };
  // Controller and monitor failures give their reason in "Message". The agent paths give only a
  // general text, and details such as status:404 are found in the log alone.
  const Case cases[] = {
      {"/api/v2/getCtrlStatusDump", R"({"code":-32603,"Message":"Bad Status: 500"})"},
      {"/nano/monitor/x", R"({"code":-32603,"Message":"monitor service only applicable on external deployment"})"},
      {"/agent/nothing", R"({"code":-32000,"Message":"Server error"})"},
      {"/api/agent/nothing?x=1", R"({"code":-32000,"Message":"Server error"})"},
  };
  sim.ScriptPath("/api/v2/getCtrlStatusDump", sim::Fault::status(500));
  for (const auto& c : cases) {
    // The urls contain no characters that JSON would escape, so they can be pasted into the
    // request and compared unchanged in the reply.
    auto reply = call(R"({"url":")" + c.url + R"(","method":"GET","id":3})");
    ASSERT_TRUE(reply) << c.url << ": " << reply.error().Message();
    EXPECT_EQ(*reply, R"({"result":{"status":0},"error":)" + c.error + R"(,"id":3,"url":")" + c.url + R"("})");
  }
  const auto entries = logs();
  EXPECT_THAT(entries, Contains(LogEntry{"error", "Command error: /api/v2/getCtrlStatusDump Bad Status: 500"}));
  EXPECT_THAT(entries, Contains(LogEntry{"error", "Response from API service, status:404, data:"}));
  EXPECT_THAT(entries, Contains(LogEntry{"error", "Command error: /agent/nothing Server error"}));
  // An agent path never reaches the controller.
  EXPECT_EQ(sim.RequestCount("/api/agent/nothing"), 0u);
}

// Unlike a failed call, a request that cannot be decoded, or a reply that is not exactly one JSON
// value, gives an error and no document.
TEST_F(RPCTest, UndecodableRequestsAndRepliesGiveNoDocument) {
  struct Case {
    std::string message;
    std::string replyBody;  // what the controller answers
    std::string logged;     // start of the error log line, empty for none
  };
  // The log line is "Command error: ", the url, a blank and the reason. With no url decoded, the
  // two blanks meet, hence the double blank in the expected text.
  const Case cases[] = {
      {"{\"url\":", "{}", "Command error:  "},
      {R"(["/api/v2/getTopology"])", "{}", "Command error:  "},
      {R"({"url":5,"method":"GET"})", "{}", "Command error:  "},
      {R"({"url":"/api/v2/getTopology","method":"GET"})", "not json", ""},
      {R"({"url":"/api/v2/getTopology","method":"GET"})", "{} {}", ""},
  };
  for (const auto& c : cases) {
    sim.ScriptPath("/api/v2/getTopology", sim::Fault::body(c.replyBody));
    auto reply = call(c.message);
    // The streamed text is evaluated only when the check fails, that is, when the reply does hold
    // a value, so reading it here is valid.
    EXPECT_FALSE(reply) << c.message << " answered " << c.replyBody << ": " << *reply;
    if (c.logged.empty()) continue;
    // The first three cases share the same start of text, so the newest entry is checked; a search
    // of the whole log could match an earlier round.
    EXPECT_THAT(logs().back().msg, StartsWith(c.logged)) << c.message;
  }
}

}  // namespace
}  // namespace dravik::e2e::testing

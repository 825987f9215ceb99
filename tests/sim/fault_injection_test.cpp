// Scripted faults over real HTTP, and the fault and path parsing behind them.
#include <future>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "sim/sim_state.hpp"
#include "sim_fixture.hpp"

namespace dravik::sim::testing {
namespace {
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Faults and request counts are keyed by this form of the path, without the /internal prefix.
constexpr const char* kPath = "/api/v2/getTopology";

class FaultTest : public SimTest {};

TEST_F(FaultTest, AnswersAsScripted) {
  struct Case {
    const char* name;
    Fault fault;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"status", Fault::status(500), 500, R"({"error":"injected fault"})"},
      {"status with body", Fault::status(503, "busy"), 503, "busy"},
      {"not JSON", Fault::body("not json"), 200, "not json"},
      {"wrong types", Fault::body(R"({"nodes":"none"})"), 200, R"({"nodes":"none"})"},
  };
  // Each round scripts the same path again without clearing it, so the newer fault has to replace
  // the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ScriptPath(kPath, c.fault);
    // The request carries the /internal prefix but the fault was scripted without it, so this also
    // shows that the prefix is dropped before a fault is looked up.
    auto answer = Fetch(Call("GET", std::string("/internal") + kPath));
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
  // With the fault cleared, the path must go back to its ordinary topology answer.
  sim_.ClearFault(kPath);
  EXPECT_TRUE(Json(Call("GET", kPath)).at("nodes").is_array());
}

TEST_F(FaultTest, HugeBodyIsValidJsonOfTheGivenSize) {
  // Two bytes is the shortest JSON array, "[]", and three leaves a single byte to fill. The even
  // and odd sizes around a million catch a filler that gets only one parity right.
  for (std::uint64_t size : {2ull, 3ull, 1000000ull, 1000001ull}) {
    sim_.ScriptPath(kPath, Fault::huge(size));
    auto answer = Fetch(Call("GET", kPath));
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->body.size(), size);
    EXPECT_TRUE(ParseJson(answer->body).is_array()) << size;
  }
}

TEST_F(FaultTest, CloseEndsTheConnectionWithoutAnAnswer) {
  sim_.ScriptPath(kPath, Fault::close());
  const auto start = Clock::now();
  auto answer = Fetch(Call("GET", kPath));
  ASSERT_FALSE(answer);
  // Fetch gives this text when its own limit runs out, so any other error means the server ended
  // the connection.
  EXPECT_NE(answer.error().Message(), "time limit passed");
  // Well below the call's default limit of 5 s, so waiting out the limit cannot pass for a close.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(FaultTest, HangHoldsTheConnectionUntilStop) {
  sim_.ScriptPath(kPath, Fault::hang());
  auto call = Call("GET", kPath);
  // This call is expected to use up its whole limit, so the limit is kept short.
  call.limit = 300ms;
  auto answer = Fetch(call);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "time limit passed");

  // A client still waiting when the simulator stops sees its connection end.
  call.limit = 10s;
  auto waiting = std::async(std::launch::async, [call] { return Fetch(call); });
  // The first, timed-out call counts as one request, so a count of 2 means the second has arrived.
  // Without this wait, Stop could run before there is a held connection to end.
  ASSERT_TRUE(WaitFor([&] { return sim_.RequestCount(kPath) == 2; }));
  const auto start = Clock::now();
  sim_.Stop();
  // Both bounds of 3 s lie below the client's 10 s limit, so it must be Stop that ends the wait
  // and not the client giving up.
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST_F(FaultTest, SlowAnswersLateButWhole) {
  sim_.ScriptPath(kPath, Fault::slow(300ms));
  const auto start = Clock::now();
  const auto topology = Json(Call("GET", kPath));
  // The clock starts before the request is sent, so the time measured includes the whole scripted
  // delay. There is no upper bound, which keeps a loaded machine from failing the test.
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_TRUE(topology.at("nodes").is_array());
}

TEST_F(FaultTest, CountedFaultAppliesToTheNextRequestsOnly) {
  // The count runs down by one per request: two answers of 500, then normal ones, with no call to
  // ClearFault.
  sim_.ScriptPath(kPath, Fault::status(500).times(2));
  for (unsigned expected : {500u, 500u, 200u, 200u}) {
    auto answer = Fetch(Call("GET", kPath));
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, expected);
  }
}

TEST_F(FaultTest, StreamPathsTakeFaultsToo) {
  sim_.ScriptPath("/api/stream/statusChanges", Fault::status(404, "no stream"));
  auto reader = StreamReader::Open(Call("GET", "/api/stream/statusChanges"));
  // Open succeeds on a 404 as well, because it fails only when no header can be read. The status
  // is left for the caller to check.
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_EQ((*reader)->Status(), 404u);
  auto line = (*reader)->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "no stream");  // the last line: the answer closes without a line feed
}

TEST(ParseFaultTest, ReadsTheCommandLineForms) {
  struct Case {
    const char* text;
    Fault::Kind kind;
  };
  const Case good[] = {
      {"status:500", Fault::Kind::status}, {"body:{\"a\":1}", Fault::Kind::body}, {"huge:1048576", Fault::Kind::huge},
      {"close", Fault::Kind::close},       {"hang", Fault::Kind::hang},           {"slow:250", Fault::Kind::slow},
  };
  for (const auto& c : good) {
    auto fault = ParseFault(c.text);
    ASSERT_TRUE(fault) << c.text << ": " << fault.error().Message();
    EXPECT_EQ(fault->kind, c.kind) << c.text;
  }
  EXPECT_EQ(ParseFault("status:418")->code, 418u);
  // The first colon alone separates the kind from its argument, so later colons stay in the body.
  EXPECT_EQ(ParseFault("body:a:b")->text, "a:b");
  EXPECT_EQ(ParseFault("slow:250")->delay, 250ms);
  // Status codes just outside three digits (99 and 1000), trailing letters, a negative size, a
  // missing argument and an argument for a kind that takes none are all refused.
  for (const char* bad : {"", "status", "status:99", "status:1000", "status:5x", "huge:-1", "slow:", "close:1", "drop"})
    EXPECT_FALSE(ParseFault(bad)) << bad;
}

TEST(ServedPathTest, DropsTheInternalPrefixAndTheQuery) {
  // The prefix goes only when it is a whole leading segment with a path after it: "/internal"
  // alone, "/internalx/api" and an inner "/internal/" stay as they are. A question mark or a hash
  // sign ends the path.
  const std::pair<const char*, const char*> cases[] = {
      {"/internal/api/v2/getTopology", "/api/v2/getTopology"},
      {"/api/v2/getTopology?x=1", "/api/v2/getTopology"},
      {"/internal/local/getDeviceInfo#f", "/local/getDeviceInfo"},
      {"/internal", "/internal"},
      {"/internalx/api", "/internalx/api"},
      {"/api/internal/x", "/api/internal/x"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(ServedPath(target), path) << target;
}

}  // namespace
}  // namespace dravik::sim::testing

/*
 * Checks how the agent's message envelope is decoded and encoded, then how a session answers
 * messages. The envelope tests call the two conversion functions directly. The protocol tests set
 * a starting state, start the dispatcher, queue JSON texts as if the server had sent them, and
 * compare the queued replies with the agent's state, the fakes' records and the log. Queueing a
 * text runs nothing: handling happens when the event loop is polled by sent(), settle() or a timed
 * run. Since sent() also empties the reply queue, each check sees only what was queued since the
 * one before it.
 */
#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "agent/agent.hpp"
#include "agent/build_date.hpp"
#include "agent/constants.hpp"
#include "agent/resp_struct.hpp"
#include "tests/agent/protocol_fixture.hpp"

namespace dravik::agent {
namespace {

using testing::Access;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ProtocolTest;
using ::testing::UnorderedElementsAre;

// ---- The envelope ----

TEST(RespStructTest, DecodesEveryMember) {
  // Each member has a value other than its zero, so one that the decoder skipped would fail its
  // check below. The two object-valued members come back as raw text, not as parsed JSON.
  auto msg = DecodeRespStruct(
      R"({"msgType":104,"data":{"a":1},"stats":[{"type":"x"}],"accountId":"acc","qzsTime":-5,"macs":["a","b"],)"
      R"("interval":900,"eTime":1700000000123,"filename":"f.tgz","contentType":"application/gzip","url":"https://u",)"
      R"("ts":1700000000,"message":"m","code":"E1","device":{"deviceName":"n","mac":"aa"}})");
  // This has to be an ASSERT: the checks below dereference the result, which holds an error when
  // decoding fails.
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->MsgType, 104);
  EXPECT_EQ(msg->Msg, R"({"a":1})");
  EXPECT_EQ(msg->Stats, R"([{"type":"x"}])");
  EXPECT_EQ(msg->AccountID, "acc");
  EXPECT_EQ(msg->QzsTime, -5);
  EXPECT_THAT(msg->MACs, ElementsAre("a", "b"));
  EXPECT_EQ(msg->Interval, 900);
  EXPECT_EQ(msg->ETime, 1700000000123);
  EXPECT_EQ(msg->FileName, "f.tgz");
  EXPECT_EQ(msg->ContentType, "application/gzip");
  EXPECT_EQ(msg->URL, "https://u");
  EXPECT_EQ(msg->TimeStamp, 1700000000);
  EXPECT_EQ(msg->Message, "m");
  EXPECT_EQ(msg->ErrCode, "E1");
  ASSERT_TRUE(msg->Device);
  EXPECT_EQ(msg->Device->deviceName, "n");
  EXPECT_EQ(msg->Device->mac, "aa");
}

// "data" must reach the controller exactly as the server wrote it, so the decoder has to cut the
// text out of the message instead of parsing and writing it again.
TEST(RespStructTest, KeepsRawMembersAsReceived) {
  struct Case {
    std::string message;
    std::optional<std::string> data;
  };
  // Spaces inside the value stay and those around it go. 1e400000 fits no double, so a parse and
  // rewrite would lose it. A brace within a string must not end the value, null is kept as the
  // text "null" and is not the same as absent, and an escaped key still counts as "data". Of two
  // "data" members the later wins, and one nested in another object is not taken.
  const Case cases[] = {
      {R"({"msgType":151,"data": { "url" : "/api/v2/x",  "n": [1, 2.50, 1e400000] } })",
       R"({ "url" : "/api/v2/x",  "n": [1, 2.50, 1e400000] })"},
      {R"({"data":"}{\"]","msgType":151})", R"("}{\"]")"},
      {R"({"msgType":151,"data":null})", "null"},
      {"{\"msgType\":151,\"data\":\n-0.0E+1\n}", "-0.0E+1"},
      {R"({"msgType":151,"d\u0061ta":[{"\u00e9":"\ud83d\ude00"}]})", R"([{"\u00e9":"\ud83d\ude00"}])"},
      {R"({"msgType":151,"data":1,"data":[true]})", "[true]"},
      {R"({"msgType":151,"other":{"data":5}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto msg = DecodeRespStruct(c.message);
    ASSERT_TRUE(msg) << c.message;
    EXPECT_EQ(msg->MsgType, 151) << c.message;
    EXPECT_EQ(msg->Msg, c.data) << c.message;
    // An absent raw member stays without a value, even when the other raw member is present.
    EXPECT_FALSE(msg->Stats) << c.message;
  }
}

TEST(RespStructTest, UnknownMembersAreIgnoredAndNullKeepsZero) {
  // "extra" is nested to show that an unknown member is skipped whole, whatever its depth. Null is
  // accepted for a string and for a list, and leaves them empty.
  auto msg = DecodeRespStruct(R"({"msgType":108,"extra":{"deep":[1,{"x":"y"}]},"accountId":null,"macs":null})");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->MsgType, 108);
  EXPECT_EQ(msg->AccountID, "");
  EXPECT_THAT(msg->MACs, IsEmpty());
}

TEST(RespStructTest, RejectsWhatIsNotAnEnvelope) {
  // The numeric cases sit on the edges of the types: 65536 is one above the largest 16-bit
  // unsigned value, and 9223372036854775808 is 2^63, one above the largest signed 64-bit value.
  // 108.0 and 1e2 are whole numbers but not written as integers, and are refused too. The last two
  // are a complete object with text behind it and an object with a trailing comma.
  for (const char* text : {"not json",
                           "",
                           "[]",
                           "108",
                           R"("x")",
                           R"({"msgType":-1})",
                           R"({"msgType":65536})",
                           R"({"msgType":"108"})",
                           R"({"msgType":108.0})",
                           R"({"msgType":1e2})",
                           R"({"msgType":true})",
                           R"({"accountId":5})",
                           R"({"qzsTime":"1"})",
                           R"({"qzsTime":9223372036854775808})",
                           R"({"macs":"aa"})",
                           R"({"macs":[1]})",
                           R"({"interval":70000})",
                           R"({"device":"x"})",
                           R"({"device":{"mac":1}})",
                           R"({"msgType":108} x)",
                           R"({"msgType":108,})"}) {
    EXPECT_FALSE(DecodeRespStruct(text)) << text;
  }
}

TEST(RespStructTest, EncodesInFieldOrderLeavingOutZeroValues) {
  respStruct all;
  all.MsgType = 413;
  // The odd spacing shows in the expected text below, where raw members are copied in unchanged.
  all.Msg = R"({ "k": [1, 2] })";
  all.Stats = "[]";
  all.AccountID = "acc";
  all.QzsTime = -1;
  all.MACs = {"a", "b"};
  all.Interval = 5;
  all.ETime = 1700000000123;
  all.FileName = "f";
  all.ContentType = "c";
  all.URL = "https://u/?a=1&b=<2>";
  all.TimeStamp = 7;
  all.Message = "line\n\"quoted\"";
  all.ErrCode = "E";
  all.Device = respDeviceStruct{"node", "aa"};
  EXPECT_EQ(EncodeRespStruct(all).value(),
            R"({"msgType":413,"data":{ "k": [1, 2] },"stats":[],"accountId":"acc","qzsTime":-1,"macs":["a","b"],)"
            R"("interval":5,"eTime":1700000000123,"filename":"f","contentType":"c",)"
            R"("url":"https://u/?a=1\u0026b=\u003c2\u003e","ts":7,"message":"line\n\"quoted\"","code":"E",)"
            R"("device":{"deviceName":"node","mac":"aa"}})");

  // "msgType" is the one member written even when it is zero.
  respStruct bare;
  EXPECT_EQ(EncodeRespStruct(bare).value(), R"({"msgType":0})");
  bare.MsgType = 408;
  // An empty raw text counts as absent, so no "data" appears. A device that is set but empty still
  // appears, as {}, because its presence is what counts there.
  bare.Msg = "";
  bare.Device = respDeviceStruct{};
  EXPECT_EQ(EncodeRespStruct(bare).value(), R"({"msgType":408,"device":{}})");
  bare.Device = respDeviceStruct{"", "aa"};
  EXPECT_EQ(EncodeRespStruct(bare).value(), R"({"msgType":408,"device":{"mac":"aa"}})");
}

TEST(RespStructTest, RawMembersMustBeJSON) {
  // "1 2" and the last case begin with a complete value, so a check that stopped at the first
  // value would let them through and break the surrounding message.
  for (const char* raw : {"not json", "{", "1 2", R"({"a":1}x)"}) {
    respStruct data;
    data.MsgType = 451;
    data.Msg = raw;
    EXPECT_FALSE(EncodeRespStruct(data)) << raw;
    // A second, fresh struct makes sure that the failure comes from "stats" and not from the bad
    // "data" above.
    respStruct stats;
    stats.MsgType = 403;
    stats.Stats = raw;
    EXPECT_FALSE(EncodeRespStruct(stats)) << raw;
  }
}

// ---- The protocol, driven through the dispatcher ----

TEST_F(ProtocolTest, ClaimBeforeAcknowledgementFailsAndChangesNothing) {
  // In this state the connection is open but the server's 400 has not come yet.
  start(kConnectingOpen);
  receive(R"({"msgType":108,"accountId":"acc-1"})");
  // Replies carry the request's number plus 300 for success and plus 600 for failure: 108 is
  // answered by 408 or 708, 117 by 417 or 717, 151 by 451 or 751.
  EXPECT_THAT(sent(), ElementsAre(R"({"msgType":708})"));
  EXPECT_EQ(agent->State(), kConnectingOpen);
  EXPECT_EQ(config.vantrelId, "");
  EXPECT_EQ(config.saves, 0);
  EXPECT_EQ(controller->listenerStarts, 0);
}

TEST_F(ProtocolTest, AcknowledgementClaimAndAccountUpdates) {
  start(kConnectingOpen);
  receive(fmt::format(R"({{"msgType":400,"qzsTime":{}}})", now()));
  // The acknowledgement gets no reply; the state change is its only visible effect. The server
  // time is the current one, so the clock is left alone too.
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(agent->State(), kWaitingForApproval);

  // The claim is handled in order, the call right behind it already managed.
  controller->rpcAnswer = std::string(R"({"result":{"status":200},"id":null,"url":"/x"})");
  receive(R"({"msgType":108,"accountId":"acc-1"})");
  receive(R"({"msgType":151,"data":{"url":"/x", "method":"get"}})");
  // ElementsAre also checks the order: the claim's reply must come before that of the call. If the
  // call had been looked at before the claim took effect, it would have been unsupported and got
  // no reply.
  EXPECT_THAT(sent(), ElementsAre(R"({"msgType":408})",
                                  R"({"msgType":451,"data":{"result":{"status":200},"id":null,"url":"/x"}})"));
  EXPECT_EQ(agent->State(), kConnected);
  EXPECT_EQ(config.vantrelId, "acc-1");
  EXPECT_EQ(config.saves, 1);
  EXPECT_EQ(controller->listenerStarts, 1);
  // The controller receives the raw text of "data", including the space after the comma.
  EXPECT_THAT(controller->rpcCalls, ElementsAre(R"({"url":"/x", "method":"get"})"));
  EXPECT_THAT(controller->setTimeCalls, IsEmpty());
  const auto entries = logs();
  const auto approval = std::find(entries.begin(), entries.end(), "debug: Agent state changed to Waiting For Approval");
  ASSERT_NE(approval, entries.end());
  // The search starts at the earlier entry, so it succeeds only if the two state changes were
  // logged in this order.
  EXPECT_NE(std::find(approval, entries.end(), "debug: Agent state changed to Connected"), entries.end());

  // A 108 in the managed state updates the identifier. It must not start a second event listener,
  // which the count at the end of the test confirms.
  receive(R"({"msgType":108,"accountId":"acc-2"})");
  EXPECT_THAT(sent(), ElementsAre(R"({"msgType":408})"));
  EXPECT_EQ(config.vantrelId, "acc-2");
  EXPECT_TRUE(logged("info: Successfully updated accountId"));

  receive(R"({"msgType":108,"accountId":""})");
  // A missing identifier is only logged. This differs from an identifier with bad content, which
  // is answered with 708.
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(config.vantrelId, "acc-2");
  EXPECT_TRUE(logged("error: Account ID is missing in 108"));

  // Once managed, acknowledgement and refusal are no longer served.
  receive(fmt::format(R"({{"msgType":400,"qzsTime":{}}})", now() - 3600));
  receive(R"({"msgType":700})");
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(agent->State(), kConnected);
  // The 400 above is an hour behind, far past the sixty-second tolerance, so a call here would
  // show that it had been served.
  EXPECT_THAT(controller->setTimeCalls, IsEmpty());
  EXPECT_TRUE(logged("warning: Unsupported MsgType: 400"));
  EXPECT_TRUE(logged("warning: Unsupported MsgType: 700"));
  EXPECT_EQ(controller->listenerStarts, 1);
}

TEST_F(ProtocolTest, FailedSavesAreAnsweredAsFailures) {
  // Set before the first message, so that both the claim and the later update run into the failing
  // save.
  config.saveError = Error("disk full");
  start(kWaitingForApproval);
  receive(R"({"msgType":108,"accountId":"acc-1"})");
  EXPECT_THAT(sent(), ElementsAre(R"({"msgType":708})"));
  // The claim stands: managed, streaming.
  EXPECT_EQ(agent->State(), kConnected);
  EXPECT_EQ(controller->listenerStarts, 1);
  EXPECT_TRUE(logged("error: Not able to save configuration to disk"));

  receive(R"({"msgType":108,"accountId":"acc-2"})");
  EXPECT_THAT(sent(), ElementsAre(R"({"msgType":708})"));
  // The identifier in memory changes although the save failed; the 708 tells the server only that
  // it was not stored on disk.
  EXPECT_EQ(config.vantrelId, "acc-2");
  const auto entries = logs();
  const auto saveError =
      std::find(entries.begin(), entries.end(), "error: Not able to save configuration to disk: disk full");
  ASSERT_NE(saveError, entries.end());
  // Only entries after the save error are searched, which keeps those of the first claim out. The
  // matcher requires both entries but not their order.
  EXPECT_THAT(std::vector<std::string>(saveError + 1, entries.end()),
              ::testing::IsSupersetOf(
                  {"info: Successfully updated accountId", "error: Got error while processing 108 :disk full"}));
}

// The identifier goes into the configuration file and back to the server in
// the discovery URL: one that is too long or holds other than visible ASCII
// characters is refused and stores nothing, whether it claims or updates.
TEST_F(ProtocolTest, AccountIDsThatCannotBeStoredAreRefused) {
  // These texts are placed inside a JSON string, so the backslash sequences travel as escapes and
  // become control bytes, DEL, a non-ASCII character or NUL only in the decoder. The first one is
  // a single character over the limit of 256.
  const std::string refused[] = {std::string(257, 'a'), R"(acc\u0001)", R"(acc\n)", "acc 1",
                                 R"(acc\u007f)",        R"(acc\u00e9)", R"(\u0000)"};
  const std::string longest(256, 'a');
  start(kWaitingForApproval);
  for (const auto& id : refused) {
    receive(fmt::format(R"({{"msgType":108,"accountId":"{}"}})", id));
    EXPECT_THAT(sent(), ElementsAre(R"({"msgType":708})")) << id;
    // The state must not move, or the next identifier in the loop would be tested as an update and
    // no longer as a claim.
    EXPECT_EQ(agent->State(), kWaitingForApproval) << id;
  }
  EXPECT_EQ(config.vantrelId, "");
  EXPECT_EQ(config.saves, 0);
  EXPECT_EQ(controller->listenerStarts, 0);

  // The longest identifier allowed is accepted and makes the agent managed, so the second loop
  // sends the same bad values down the update path.
  receive(fmt::format(R"({{"msgType":108,"accountId":"{}"}})", longest));
  EXPECT_THAT(sent(), ElementsAre(R"({"msgType":408})"));
  EXPECT_EQ(agent->State(), kConnected);
  EXPECT_EQ(config.vantrelId, longest);

  for (const auto& id : refused) {
    receive(fmt::format(R"({{"msgType":108,"accountId":"{}"}})", id));
    EXPECT_THAT(sent(), ElementsAre(R"({"msgType":708})")) << id;
  }
  EXPECT_EQ(config.vantrelId, longest);
  // The one save belongs to the accepted claim; no refused update adds another.
  EXPECT_EQ(config.saves, 1);
  EXPECT_FALSE(logged("info: Successfully updated accountId"));
  EXPECT_TRUE(
      logged("error: Got error while processing 108 :account identifier is 257 bytes long: expected at most 256"));
  // The offset counts from zero: "acc" fills bytes 0 to 2, so the control byte is at 3. The
  // message names the byte by its value and does not print it.
  EXPECT_TRUE(
      logged("error: Got error while processing 108 :account identifier holds the byte 0x01 at offset 3:"
             " expected visible ASCII characters only"));
}

TEST_F(ProtocolTest, ClockIsSetOnlyBeyondSixtySeconds) {
  struct Case {
    std::optional<std::int64_t> offset;  // server minus agent; none: no "qzsTime"
    bool sets;
  };
  // A difference of exactly sixty seconds, in either direction, still counts as in sync; 61 is the
  // first that sets the clock. A message without a server time sets nothing.
  const Case cases[] = {{0, false}, {60, false}, {-60, false}, {61, true}, {-61, true}, {std::nullopt, false}};
  start(kWaitingForApproval);
  for (const auto& c : cases) {
    // Retried when the clock ticks over a second meanwhile, which would move the boundary.
    for (int attempt = 0;; ++attempt) {
      // Cleared on each attempt, so a call made by an attempt that is then repeated is not counted
      // against the next one.
      controller->setTimeCalls.clear();
      const std::int64_t before = now();
      const std::int64_t qzsTime = before + c.offset.value_or(0);
      receive(c.offset ? fmt::format(R"({{"msgType":400,"qzsTime":{}}})", qzsTime) : R"({"msgType":400})");
      EXPECT_THAT(sent(), IsEmpty());
      // If the agent reads its clock one second later than the test did, an offset of -60 becomes
      // -61 and sets the clock, while 61 becomes 60 and does not. Such a round is repeated at most
      // three times; the fourth is judged as it stands.
      if (now() != before && attempt < 3) continue;
      if (c.sets) {
        EXPECT_THAT(controller->setTimeCalls, ElementsAre(qzsTime)) << *c.offset;
        EXPECT_TRUE(logged(fmt::format("warning: Orbistra ({}) and agent({}) time are not in sync", qzsTime, before)));
      } else {
        EXPECT_THAT(controller->setTimeCalls, IsEmpty()) << c.offset.value_or(-1);
      }
      break;
    }
  }
  // Further acknowledgements while waiting for approval are handled each time and leave the state
  // where it is.
  EXPECT_EQ(agent->State(), kWaitingForApproval);

  // When the controller refuses the new time, the agent logs it and sends the server nothing. The
  // hour's difference below is large enough that a clock tick cannot matter.
  controller->setTimeError = Error("Bad Status: 500");
  controller->setTimeCalls.clear();
  const std::int64_t ahead = now() + 3600;
  receive(fmt::format(R"({{"msgType":400,"qzsTime":{}}})", ahead));
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_TRUE(logged("warning: Not able to set time on ControllerBad Status: 500"));
  EXPECT_THAT(controller->setTimeCalls, ElementsAre(ahead));
}

// A server clock earlier than this build is wrong for certain: set on the
// controller, it would make every certificate invalid and the agent could
// never reconnect.
TEST_F(ProtocolTest, ServerTimesBeforeTheBuildAreNotSet) {
  start(kWaitingForApproval);
  // kBuildDate - 1 is the nearest refused value. The smallest 64-bit value is there because taking
  // the difference to the current time would overflow; the comparison with the build date has to
  // come first.
  for (const std::int64_t refused : {std::int64_t{1}, std::int64_t{-5}, std::int64_t{1000}, kBuildDate - 1,
                                     std::numeric_limits<std::int64_t>::min()}) {
    receive(fmt::format(R"({{"msgType":400,"qzsTime":{}}})", refused));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_TRUE(logged(fmt::format("warning: Orbistra time ({}) is before this agent's build date ({}): clock not set",
                                   refused, kBuildDate)));
  }
  EXPECT_THAT(controller->setTimeCalls, IsEmpty());
  // The log shows the same order: none of the refused times reached the comparison with the
  // agent's clock.
  EXPECT_FALSE(loggedContaining("are not in sync"));

  // The build date itself is allowed. It leads to a call only because it lies more than sixty
  // seconds from the current time, as the tolerance still applies.
  receive(fmt::format(R"({{"msgType":400,"qzsTime":{}}})", kBuildDate));
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_THAT(controller->setTimeCalls, ElementsAre(kBuildDate));
}

TEST_F(ProtocolTest, RefusalIsIgnoredOnceAcknowledged) {
  start(kWaitingForApproval);
  receive(R"({"msgType":700})");
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(agent->State(), kWaitingForApproval);
  // An open context means that the session goes on; the same message before the acknowledgement
  // closes it, as the next test shows.
  EXPECT_FALSE(Access::ctx(*agent).Done());
}

TEST_F(ProtocolTest, RefusalBeforeAcknowledgementEndsTheSession) {
  start(kConnectingOpen);
  // Both messages are queued before the loop runs, so the second is already waiting when the
  // refusal is handled.
  receive(R"({"msgType":700})");
  receive(R"({"msgType":400,"qzsTime":1000})");
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_TRUE(Access::ctx(*agent).Done());
  EXPECT_EQ(agent->State(), kDisconnected);
  // The dispatcher is counted from its start until its coroutine ends, so zero means that it has
  // returned and is not merely idle.
  EXPECT_EQ(Access::counted(*agent), 0u) << "the dispatcher has ended";
  EXPECT_THAT(controller->setTimeCalls, IsEmpty()) << "the message behind the refusal is dropped";
  EXPECT_TRUE(logged("info: Disconnecting Agent"));
  EXPECT_TRUE(logged("debug: Exited handleIncomingWSMessage"));
}

TEST_F(ProtocolTest, UnsupportedTypesAreLoggedWithTheirData) {
  start(kWaitingForApproval);
  // The log entry joins the type number and the raw "data" without a separator, giving 103{"x":
  // 1}. "stats" is not logged.
  receive(R"({"msgType":103,"data":{"x": 1},"stats":[]})");
  receive(R"({"msgType":114})");
  // A controller call is served only once the agent is managed. Before that it gets no 751 either,
  // just the log entry.
  receive(R"({"msgType":151,"data":{}})");
  receive(R"({"msgType":999})");
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_TRUE(logged(R"(warning: Unsupported MsgType: 103{"x": 1})"));
  EXPECT_TRUE(logged("warning: Unsupported MsgType: 114"));
  EXPECT_TRUE(logged("warning: Unsupported MsgType: 151{}"));
  EXPECT_TRUE(logged("warning: Unsupported MsgType: 999"));
  EXPECT_THAT(controller->rpcCalls, IsEmpty());
}

TEST_F(ProtocolTest, ManagedTypesWithoutAReply) {
  start(kConnected);
  // Lets the dispatcher write its starting entries first; otherwise they would be counted as
  // caused by the message below.
  settle();
  const auto before = logs().size();
  // In the managed state 114 is accepted in silence: no reply and, unlike before the claim, no
  // warning.
  receive(R"({"msgType":114,"data":{"x":1}})");
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(logs().size(), before);

  receive(R"({"msgType":999,"data":[1]})");
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_TRUE(logged("warning: Unsupported MsgType: 999[1]"));
}

TEST_F(ProtocolTest, ReconnectInterval) {
  // The delay and delta are those expected after the message, and each case starts from what the
  // previous one left. Reordering the cases changes the values that a refused message must
  // preserve.
  struct Case {
    std::string message;
    std::string reply;
    std::int64_t delay;
    std::int32_t delta;
  };
  // Init leaves no delay and a bound of 1; a failed update leaves what was there.
  const Case cases[] = {
      {R"({"msgType":117,"data":{"waitTime":30}})", R"({"msgType":417})", 30, 0},
      {R"({"msgType":117,"data":{"waitTime":"30"}})", R"({"msgType":717})", 30, 0},
      {R"({"msgType":117,"data":{"waitTime":45,"deltaTime":10,"other":-2147483648}})", R"({"msgType":417})", 45, 10},
      {R"({"msgType":117,"data":{"waitTime":30,"other":"x"}})", R"({"msgType":717})", 45, 10},
      {R"({"msgType":117,"data":{"waitTime":2147483648}})", R"({"msgType":717})", 45, 10},
      {R"({"msgType":117,"data":{"waitTime":30.5}})", R"({"msgType":717})", 45, 10},
      {R"({"msgType":117,"data":{"waitTime":null}})", R"({"msgType":717})", 45, 10},
      {R"({"msgType":117,"data":[30]})", R"({"msgType":717})", 45, 10},
      {R"({"msgType":117,"data":null})", R"({"msgType":717})", 45, 10},
      {R"({"msgType":117})", R"({"msgType":717})", 45, 10},
      // A negative wait would make every reconnection immediate, a huge one
      // keep the device away: neither value of such a pair is taken.
      {R"({"msgType":117,"data":{"waitTime":-1,"deltaTime":5}})", R"({"msgType":717})", 45, 10},
      {R"({"msgType":117,"data":{"waitTime":-2147483648}})", R"({"msgType":717})", 45, 10},
      {R"({"msgType":117,"data":{"waitTime":86401}})", R"({"msgType":717})", 45, 10},
      {R"({"msgType":117,"data":{"waitTime":30,"deltaTime":-1}})", R"({"msgType":717})", 45, 10},
      {R"({"msgType":117,"data":{"waitTime":30,"deltaTime":3601}})", R"({"msgType":717})", 45, 10},
      {R"({"msgType":117,"data":{"waitTime":86400,"deltaTime":3600}})", R"({"msgType":417})", 86400, 3600},
      {R"({"msgType":117,"data":{}})", R"({"msgType":417})", 0, 0},
  };
  // A delta of 1 beforehand makes the first case meaningful: its message has no "deltaTime" and
  // the delta becomes 0, so an absent member means zero and not "keep the old value".
  EXPECT_EQ(Access::reconnectDelta(*agent), 1);
  start(kConnected);
  // Each member must be a 32-bit integer, even one the agent does not use: "other" may be
  // -2147483648 but not "x", and 2147483648 is one too large. The bounds are inclusive, with 86400
  // seconds (a day) for the wait and 3600 for the delta. An empty object is valid and resets both
  // to zero.
  for (const auto& c : cases) {
    receive(c.message);
    EXPECT_THAT(sent(), ElementsAre(c.reply)) << c.message;
    EXPECT_EQ(Access::reconnectDelay(*agent).count(), c.delay) << c.message;
    EXPECT_EQ(Access::reconnectDelta(*agent), c.delta) << c.message;
  }
  EXPECT_TRUE(loggedContaining("error: Got error while processing 117 :"));
  EXPECT_TRUE(
      logged("error: Got error while processing 117 :reconnect interval member \"waitTime\" is -1:"
             " expected 0 to 86400 seconds"));
  EXPECT_TRUE(
      logged("error: Got error while processing 117 :reconnect interval member \"deltaTime\" is 3601:"
             " expected 0 to 3600 seconds"));
}

TEST_F(ProtocolTest, RPCAndBulkReplies) {
  start(kConnected);
  // The answer is either the controller's text or an error. It is handed to both kinds of call,
  // and the message type decides which one uses it.
  struct Case {
    std::string message;
    Expected<std::string> answer;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"msgType":151,"data":{"url":"/api/v2/getTopology"}})",
       std::string(R"({"result": {"message":{"nodes" : []},"status":200},"id":null,"url":"/api/v2/getTopology"})"),
       R"({"msgType":451,"data":{"result": {"message":{"nodes" : []},"status":200},"id":null,"url":"/api/v2/getTopology"}})"},
      {R"({"msgType":151,"data":"not an RPC request"})", Error("cannot decode RPC request"), R"({"msgType":751})"},
      {R"({"msgType":150,"data":{"requests":[]}})", std::string(R"({"responses":[]})"),
       R"({"msgType":450,"data":{"responses":[]}})"},
      {R"({"msgType":150})", Error("unexpected end of JSON input"), R"({"msgType":750})"},
      // A reply that cannot be encoded leaves an empty text in its place.
      {R"({"msgType":150,"data":{}})", std::string("not json"), ""},
  };
  for (const auto& c : cases) {
    controller->rpcAnswer = c.answer;
    controller->topologyAnswer = c.answer;
    receive(c.message);
    // The controller's text goes into the reply unchanged, with its uneven spacing.
    EXPECT_THAT(sent(), ElementsAre(c.reply)) << c.message;
  }
  EXPECT_THAT(controller->rpcCalls, ElementsAre(R"({"url":"/api/v2/getTopology"})", R"("not an RPC request")"));
  // A bulk request without "data" still reaches the controller, as an empty text; the error comes
  // from there and not from the dispatcher.
  EXPECT_THAT(controller->topologyCalls, ElementsAre(R"({"requests":[]})", "", "{}"));
  EXPECT_TRUE(logged("error: Got error while processing 151 :cannot decode RPC request"));
  EXPECT_TRUE(logged("error: Got error while processing 150 :unexpected end of JSON input"));
}

TEST_F(ProtocolTest, ManagedMessagesAreHandledConcurrently) {
  // The gate holds back the controller's answers until it is cancelled. An hour is far longer than
  // the test runs, so it never opens by itself.
  controller->rpcGate = std::make_shared<boost::asio::steady_timer>(io, std::chrono::hours(1));
  controller->rpcAnswer = std::string("{}");
  start(kConnected);
  receive(R"({"msgType":151,"data":{}})");
  receive(R"({"msgType":117,"data":{"waitTime":5}})");
  // The later message is answered while the call before it still waits, so the dispatcher does not
  // wait for a handler to finish.
  EXPECT_THAT(sent(), ElementsAre(R"({"msgType":417})"));
  controller->rpcGate->cancel();
  EXPECT_THAT(sent(), ElementsAre(R"({"msgType":451,"data":{}})"));
}

TEST_F(ProtocolTest, MessageThatIsNotAnEnvelopeIsDropped) {
  start(kConnectingOpen);
  receive("garbage");
  receive(R"({"msgType":"108"})");
  receive(R"({"msgType":108,"accountId":"acc-1"})");
  // The reply to the third message proves that the dispatcher survived the two bad ones. It is a
  // failure only because the claim comes before the acknowledgement.
  EXPECT_THAT(sent(), ElementsAre(R"({"msgType":708})"));
  EXPECT_TRUE(loggedContaining("error: Error:"));
  EXPECT_TRUE(loggedContaining(" Message:garbage"));
  EXPECT_TRUE(loggedContaining(R"( Message:{"msgType":"108"})"));
}

TEST_F(ProtocolTest, EventRecordsAreForwardedAndRepeatedBulkRequestsAnswered) {
  // The uneven spacing and the trailing blank would be lost if the record were parsed and written
  // again, so comparing the text proves that it is forwarded as it came.
  const std::string event = R"({"msgType":699, "data":{"eventId":"LINK_UP","ts": 1.50}} )";
  const std::string notification = R"({"msgType":650,"data":{"x":"\u00e9"}})";
  // Only the 150 record is treated as a request; the others go to the server as they are, even the
  // one that is not JSON.
  controller->events = {event, R"({"msgType":150,"data":{"requests":[1]}})", "not json", notification};
  controller->topologyAnswer = std::string(R"({"responses":[1]})");
  start(kWaitingForApproval);
  receive(R"({"msgType":108,"accountId":"acc-1"})");
  // The repeated request is answered on a task of its own, so its reply may
  // pass the records behind it.
  EXPECT_THAT(sent(), UnorderedElementsAre(R"({"msgType":408})", event, "not json", notification,
                                           R"({"msgType":450,"data":{"responses":[1]}})"));
  EXPECT_THAT(controller->topologyCalls, ElementsAre(R"({"requests":[1]})"));

  // Done here and not left to TearDown, so that the listener's end can be checked.
  disconnect();
  EXPECT_TRUE(controller->listenerEnded);
  EXPECT_EQ(Access::counted(*agent), 0u);
  const auto entries = logs();
  // The trailing space is part of both log texts, and the match is exact. As above, searching on
  // from the first entry checks the order.
  const auto exiting = std::find(entries.begin(), entries.end(), "debug: Exiting handleEventStream ");
  ASSERT_NE(exiting, entries.end());
  EXPECT_NE(std::find(exiting, entries.end(), "debug: Exited handleEventStream "), entries.end());
}

TEST_F(ProtocolTest, ManagedHandlersAreCappedAndTheRestWait) {
  controller->rpcAnswer = std::string("{}");
  controller->rpcGate = std::make_shared<boost::asio::steady_timer>(io, std::chrono::hours(1));
  start(kConnected);
  // Eight more than the limit, so that some requests have to wait for a place.
  constexpr std::size_t kRequests = kMaxManagedHandlers + 8;
  for (std::size_t i = 0; i < kRequests; ++i) receive(R"({"msgType":151,"data":{}})");
  settle();
  // The calls that reached the controller stop at the limit too: a request that waits has not
  // started its call.
  EXPECT_EQ(controller->rpcCalls.size(), kMaxManagedHandlers);
  EXPECT_EQ(Access::handlers(*agent), kMaxManagedHandlers);

  // Each answer frees a place for a waiting request.
  controller->rpcGate->cancel();
  // Cancelling ends only the waits already pending. The requests that start afterwards must find
  // no gate, or they would wait on it for up to an hour.
  controller->rpcGate = nullptr;
  // sentWithin keeps emptying the reply queue while the loop runs, until every request has its
  // answer or the time is up.
  EXPECT_EQ(sentWithin(kRequests, std::chrono::seconds(5)).size(), kRequests);
  EXPECT_EQ(controller->rpcCalls.size(), kRequests);
  EXPECT_EQ(Access::handlers(*agent), 0u);
}

TEST_F(ProtocolTest, HandlersStillWaitingEndWithTheSession) {
  // This gate is never cancelled by the test, so the handlers can end only through the end of the
  // session.
  controller->rpcGate = std::make_shared<boost::asio::steady_timer>(io, std::chrono::hours(1));
  start(kConnected);
  for (std::size_t i = 0; i < kMaxManagedHandlers + 8; ++i) receive(R"({"msgType":151,"data":{}})");
  settle();
  ASSERT_EQ(Access::handlers(*agent), kMaxManagedHandlers);

  disconnect();
  // An io_context that has run out of work stays stopped until it is restarted; without this call
  // run_for could return at once.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  // The context stops within the five seconds only if no work is left. A handler still waiting on
  // the one-hour gate would keep it running.
  EXPECT_TRUE(io.stopped()) << "every handler and the dispatcher have ended";
  EXPECT_EQ(Access::counted(*agent), 0u);
  // The eight requests that were waiting for a place are dropped and never reach the controller.
  EXPECT_EQ(controller->rpcCalls.size(), kMaxManagedHandlers) << "nothing more started after the end";
}

TEST_F(ProtocolTest, FullQueuesDoNotHoldUpTheEnd) {
  // More records than both queues hold, and nobody sending them.
  for (int i = 0; i < 120; ++i) controller->events.push_back(fmt::format(R"({{"msgType":699,"n":{}}})", i));
  controller->rpcAnswer = std::string("{}");
  // The claim below starts the event listener, which then produces the records queued above.
  start(kWaitingForApproval);
  receive(R"({"msgType":108,"accountId":"acc-1"})");
  receive(R"({"msgType":151,"data":{}})");
  receive(R"({"msgType":117,"data":{"waitTime":5}})");
  // settle() and not sent(), because sent() would empty the reply queue and make room again.
  settle();
  EXPECT_THAT(controller->rpcCalls, ElementsAre("{}"));

  disconnect();
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io.stopped()) << "every task of the session has ended";
  // A task still waiting for room in a full queue would keep this above zero, so ending the
  // session must wake the writers as well as the readers.
  EXPECT_EQ(Access::counted(*agent), 0u);
  EXPECT_TRUE(controller->listenerEnded);
}

}  // namespace
}  // namespace dravik::agent

// Node tech dump requests (113): one reply on every way out, the dump slots,
// and the local copy deleted before the reply leaves.
#include <fstream>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/constants.hpp"
#include "tests/agent/protocol_fixture.hpp"

namespace dravik::agent::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lower case, the form the agent is expected to use towards the controller and in its replies,
// whatever case a request uses.
constexpr std::string_view kMac = "aa:bb:cc:00:00:01";

// The device argument is a whole JSON member with its trailing comma, as deviceMember builds it,
// or empty to leave the member out. The ts of 7 is fixed so that a test can find it again in the
// reply.
std::string request(std::string_view device, std::string_view url = "https://store.test/dump?sig=1") {
  return fmt::format(
      R"({{"msgType":113,"ts":7,{}"url":"{}","filename":"node-1.tgz","contentType":"application/gzip"}})", device, url);
}

std::string deviceMember(std::string_view mac) {
  return fmt::format(R"("device":{{"deviceName":"node-1","mac":"{}"}},)", mac);
}

// A text member of a reply, "" when absent.
std::string text(const json::object& reply, std::string_view key) {
  // if_contains gives null for an absent key where at() would throw, so a missing code or message
  // shows up as a failed comparison.
  const auto* value = reply.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

class TechDumpTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    start(kConnected);
    settle();
    controller->online = std::vector<std::string>{std::string(kMac), "aa:bb:cc:00:00:02"};
  }
  // A dump file as the controller leaves it for the agent.
  std::string dumpFile(const std::string& name = "dump.tgz") {
    const auto path = dataDir / name;
    // The stream is a temporary, closed and flushed at the end of this statement, so the content
    // is on disk before the path is handed out. Calling this again with the same name brings back
    // a file the agent has deleted.
    std::ofstream(path) << "dump";
    return path.string();
  }
  json::object reply() {
    auto texts = sentWithin(1, 5s);
    EXPECT_EQ(texts.size(), 1u);
    // With no reply an empty object is returned, since front() on an empty vector is undefined; a
    // later at() then throws and fails the test.
    return texts.empty() ? json::object() : json::parse(texts.front()).as_object();
  }
  // Holds every dump in the controller until released.
  void holdDumps() { controller->techdumpGate = std::make_shared<boost::asio::steady_timer>(io, 1h); }
  // Cancelling a timer ends only the waits already pending on it. A dump that starts later would
  // be held again, so a test that goes on to another dump must reset the gate.
  void releaseDumps() { controller->techdumpGate->cancel(); }
};

TEST_F(TechDumpTest, DumpIsUploadedDeletedAndAnsweredOnce) {
  const std::string path = dumpFile();
  controller->techdump = path;
  // Sent in upper case on purpose: the reply and the controller call below must both show the MAC
  // in lower case.
  receive(request(deviceMember("AA:BB:CC:00:00:01")));

  const auto answer = reply();
  // Pins the whole reply: the request's members come back, ts included, but the url does not.
  EXPECT_EQ(json::serialize(answer),
            R"({"msgType":413,"filename":"node-1.tgz","contentType":"application/gzip","ts":7,)"
            R"("device":{"deviceName":"node-1","mac":"aa:bb:cc:00:00:01"}})");
  EXPECT_THAT(controller->techdumpCalls, ElementsAre(std::string(kMac)));
  ASSERT_EQ(server->uploads.size(), 1u);
  EXPECT_EQ(server->uploads[0].url, "https://store.test/dump?sig=1");
  EXPECT_EQ(server->uploads[0].filePath, path);
  EXPECT_EQ(server->uploads[0].contentType, "application/gzip");
  // Recorded by the fake at the time of the upload. Together with the next check it shows that the
  // file is deleted after the upload and not before it.
  EXPECT_TRUE(server->uploads[0].fileExisted);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(logged(fmt::format("info: Successfully deleted file {}", path)));
  EXPECT_TRUE(
      logged(fmt::format("info: Node techdump for mac {} is successfully generated {} and uploaded", kMac, path)));
  // Both numbers are back at zero once no dump is running; three held dumps make them 3 and 3 in
  // the external limit test.
  EXPECT_EQ(Access::techDumps(*agent), std::make_pair(0, std::size_t{0}));
}

TEST_F(TechDumpTest, FailuresAreAnswered713WithTheirCodeAndText) {
  struct Case {
    std::string name;
    std::string device;
    Expected<std::vector<std::string>> online;
    bool dumpFails;
    std::optional<Error> uploadError;
    std::string code;  // empty: success
    std::string message;
    bool dumped;
  };
  const std::vector<std::string> online{std::string(kMac)};
  // A node missing from a known online list is refused, but when the list itself cannot be had the
  // dump goes ahead and succeeds. The two cases without a usable MAC end before the controller is
  // asked for a dump.
  const Case cases[] = {
      {"offline", deviceMember(kMac), std::vector<std::string>{"aa:bb:cc:00:00:09"}, false, std::nullopt,
       "DeviceOffline", "Device is offline", false},
      {"online list unknown", deviceMember(kMac), Error("controller down"), false, std::nullopt, "", "", true},
      {"dump fails", deviceMember(kMac), online, true, std::nullopt, "InternalError",
       "Timeout while waiting for techdump f.tgz download", true},
      {"upload refused", deviceMember(kMac), online, false, Error("Uploading File, bad Status: 403, body:denied"),
       "InternalError", "Uploading File, bad Status: 403, body:denied", true},
      {"no device", "", online, false, std::nullopt, "InternalError", "The request names no device MAC", false},
      {"empty MAC", deviceMember(""), online, false, std::nullopt, "InternalError", "The request names no device MAC",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because a case that reaches the upload takes the file away.
    const std::string path = dumpFile();
    controller->online = c.online;
    controller->techdump = c.dumpFails
                               ? Expected<std::string>(Error("Timeout while waiting for techdump f.tgz download"))
                               : Expected<std::string>(path);
    // Cleared so that the counts below are those of this case alone.
    controller->techdumpCalls.clear();
    server->uploadError = c.uploadError;
    server->uploads.clear();
    receive(request(c.device));

    const auto answer = reply();
    EXPECT_FALSE(answer.contains("url"));
    EXPECT_EQ(text(answer, "filename"), "node-1.tgz");
    if (c.code.empty()) {
      EXPECT_EQ(answer.at("msgType"), 413);
      EXPECT_FALSE(answer.contains("code"));
    } else {
      EXPECT_EQ(answer.at("msgType"), 713);
      EXPECT_EQ(text(answer, "code"), c.code);
      EXPECT_EQ(text(answer, "message"), c.message);
    }
    EXPECT_EQ(controller->techdumpCalls.size(), c.dumped ? 1u : 0u);
    // A refused upload still counts as one, so "upload refused" expects one dump call, one upload
    // and no file left, while "dump fails" expects one dump call and no upload.
    EXPECT_EQ(server->uploads.size(), c.dumped && !c.dumpFails ? 1u : 0u);
    if (!c.dumpFails && c.dumped) {
      EXPECT_FALSE(std::filesystem::exists(path)) << "the local copy goes in every case";
    }
    // A failure has to give its slot back too; with a limit of one, a slot kept here would turn
    // the next case into ServerBusy.
    EXPECT_EQ(Access::techDumps(*agent), std::make_pair(0, std::size_t{0}));
  }
}

TEST_F(TechDumpTest, ANodeIsDumpedOnceAndSlotsAreNeverExceeded) {
  // Keeps the first request waiting for the online list while the second arrives, so the node must
  // be marked as busy before that wait, not after it.
  controller->onlineDelay = 20ms;
  controller->techdump = dumpFile();
  holdDumps();
  // Two requests for one node that arrive together: one dump only.
  receive(request(deviceMember("AA:BB:CC:00:00:01")));
  // The same node in the other case, so MACs have to be compared after they are brought to one
  // form.
  receive(request(deviceMember(kMac)));
  const auto busy = reply();
  // The only slot is taken as well, yet the answer is not ServerBusy: a node already being dumped
  // is recognised before the limit is applied.
  EXPECT_EQ(text(busy, "code"), "UploadInProgress");
  EXPECT_EQ(text(busy, "message"), fmt::format("Techdump is already in progress for {}", kMac));
  EXPECT_EQ(text(busy.at("device").as_object(), "mac"), kMac);

  // The onboard limit is one dump at a time.
  receive(request(deviceMember("aa:bb:cc:00:00:02")));
  const auto full = reply();
  EXPECT_EQ(text(full, "code"), "ServerBusy");
  EXPECT_EQ(text(full, "message"), "Max limit(1) for techdump reached, please try after sometime");
  // The first request may still be in its 20 ms wait for the online list, so the dump call is
  // waited for. One call in the end means neither refused request reached the controller.
  ASSERT_TRUE(runUntil([&] { return !controller->techdumpCalls.empty(); }, 5s));
  EXPECT_THAT(controller->techdumpCalls, ElementsAre(std::string(kMac)));

  releaseDumps();
  EXPECT_EQ(reply().at("msgType"), 413);
  EXPECT_EQ(Access::techDumps(*agent), std::make_pair(0, std::size_t{0}));

  // With the slot free again the other node's dump goes ahead.
  controller->techdumpGate.reset();
  // The first dump's file was deleted after its upload, so the second needs a new one.
  controller->techdump = dumpFile();
  receive(request(deviceMember("aa:bb:cc:00:00:02")));
  EXPECT_EQ(reply().at("msgType"), 413);
}

TEST_F(TechDumpTest, ExternalLimitRefusesTheFourthAtOnce) {
  // Set after SetUp has started the session, so the agent must not hold on to a limit read at the
  // start.
  controller->maxTechdumps = 3;
  controller->onlineDelay = 20ms;
  std::vector<std::string> macs;
  for (int i = 1; i <= 4; ++i) macs.push_back(fmt::format("aa:bb:cc:00:01:0{}", i));
  controller->online = macs;
  controller->techdump = dumpFile();
  holdDumps();
  // All four arrive within the online delay. Slots go in order of arrival, so the first three get
  // them and macs[3] is refused.
  for (const auto& mac : macs) receive(request(deviceMember(mac)));
  const auto refused = reply();
  EXPECT_EQ(text(refused, "code"), "ServerBusy");
  EXPECT_EQ(text(refused, "message"), "Max limit(3) for techdump reached, please try after sometime");
  EXPECT_EQ(text(refused.at("device").as_object(), "mac"), macs[3]);
  EXPECT_EQ(Access::techDumps(*agent), std::make_pair(3, std::size_t{3}));
  releaseDumps();
}

TEST_F(TechDumpTest, SessionEndEndsARunningDump) {
  controller->techdump = dumpFile();
  holdDumps();
  receive(request(deviceMember(kMac)));
  settle();
  ASSERT_EQ(controller->techdumpContexts.size(), 1u);
  const auto dumpContext = controller->techdumpContexts[0];
  // Checked before the disconnect, so that the later Done() can only be the session's end at work.
  EXPECT_FALSE(dumpContext->Done());
  // The gate is never released in this test, so the dump has to end through its context.
  disconnect();
  EXPECT_TRUE(dumpContext->Done());
  EXPECT_THAT(sent(), IsEmpty()) << "the writer has stopped: the reply is given up";
  // The slot is given back even though no reply could be sent.
  EXPECT_EQ(Access::techDumps(*agent), std::make_pair(0, std::size_t{0}));
}

}  // namespace
}  // namespace dravik::agent::testing

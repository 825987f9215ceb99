// The demo's scripted role and transcript, and the program's command line.
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "mgmt_ws_peer.hpp"
#include "sim/mgmt_command_line.hpp"
#include "sim/mgmt_demo.hpp"
#include "sim/mgmt_sim.hpp"

namespace dravik::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Collects the transcript. The mutex lets the sink be called on one thread while the test reads on
// another. The sink holds `this`, so the object must outlive the role that writes to it, which is
// why the tests declare it first.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::string All() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
  }
};

TEST(MgmtDemo, AcknowledgesAndClaimsThenCallsTheControllerAndTheAgentOnceClaimed) {
  Lines transcript;
  MgmtSimOptions options;
  auto demo = std::make_shared<DemoRole>("acct-7", transcript.Sink());
  options.observer = demo;
  MgmtSim sim(options);
  ASSERT_TRUE(sim.Start());
  // Set after the start and before the peer connects, since the upload addresses in later messages
  // are built from this URL.
  demo->SetFileStore(sim.URL() + "/files/");
  testing::WsPeer peer;
  ASSERT_TRUE(peer.Connect(sim.Port(), "/ws?SRV=mgmtsim-1&type=Dravik"));

  ASSERT_TRUE(peer.Write(R"({"mode":"e2e","msgType":100,"serialNo":"SN1","type":"Dravik"})"));
  // The registration brings two messages in a fixed order: the time first, then the claim.
  const auto time = boost::json::parse(peer.Read().value()).as_object();
  EXPECT_EQ(time.at("msgType").as_int64(), 400);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The time is in whole seconds since the epoch. Some time passes between the answer and this
  // reading, so a difference of up to 5 seconds is allowed.
  EXPECT_NEAR(static_cast<double>(time.at("qzsTime").as_int64()), static_cast<double>(now.count()), 5);
  EXPECT_EQ(peer.Read().value(), R"({"msgType":108,"accountId":"acct-7"})");

  // This message brings out the rest of the script, which the reads below take in order. The RPC
  // ids count from 1 to 4 across controller and agent calls, and the bulk (150) and stats (104)
  // requests in between use none up.
  ASSERT_TRUE(peer.Write(R"({"msgType":408})"));
  EXPECT_EQ(peer.Read().value(), R"({"msgType":151,"data":{"url":"/api/v2/getTopology","method":"get","id":1}})");
  const auto bulk = boost::json::parse(peer.Read().value()).as_object();
  EXPECT_EQ(bulk.at("msgType").as_int64(), 150);
  EXPECT_EQ(bulk.at("data").at("apis").at("nodes").at("uri").as_string(), "/api/v2/getTopology");
  const auto stats = boost::json::parse(peer.Read().value()).as_object();
  EXPECT_EQ(stats.at("msgType").as_int64(), 104);
  EXPECT_EQ(peer.Read().value(),
            R"({"msgType":151,"data":{"url":"/agent/sys/logLevel","method":"PUT","data":{"level":"INFO"},"id":2}})");
  EXPECT_EQ(peer.Read().value(), R"({"msgType":151,"data":{"url":"/agent/sys/systemInfo","method":"GET","id":3}})");
  // The expected text is put together around sim.URL(), because the address is not fixed in the
  // test.
  EXPECT_EQ(peer.Read().value(),
            R"({"msgType":151,"data":{"url":"/agent/sys/config/backup","method":"POST","data":{"url":")" + sim.URL() +
                R"(/files/config-backup.tgz?signature=demo","filename":"config-backup.tgz",)"
                R"("contentType":"application/gzip","operation":"backup"},"id":4}})");

  ASSERT_TRUE(peer.Close(1001, "Ping loss"));
  auto session = sim.WaitSession(3s);
  ASSERT_NE(session, nullptr);
  // The session must be over before the transcript is read, as the line about its end is among
  // those expected.
  ASSERT_TRUE(session->WaitEnd(3s));
  const std::string all = transcript.All();
  // Each expected line is looked for on its own, so further lines in the transcript do no harm.
  EXPECT_THAT(all, HasSubstr("agent -> server: session 0 opened: /ws?SRV=mgmtsim-1&type=Dravik"));
  EXPECT_THAT(all, HasSubstr("agent -> server: registration (100) serialNo=SN1 mode=e2e"));
  EXPECT_THAT(all, HasSubstr("server -> agent: claim (108) accountId=acct-7"));
  EXPECT_THAT(all, HasSubstr("server -> agent: RPC call (151) get /api/v2/getTopology id=1"));
  EXPECT_THAT(all, HasSubstr("server -> agent: bulk API request (150) apis=nodes,controller"));
  EXPECT_THAT(all, HasSubstr("session 0 ended by the agent, agent's close 1001 \"Ping loss\""));
}

TEST(MgmtDemo, AsksForATechDumpOfAnOnlineNodeAndStoresItsFile) {
  Lines transcript;
  MgmtSimOptions options;
  auto demo = std::make_shared<DemoRole>("acct-7", transcript.Sink());
  options.observer = demo;
  MgmtSim sim(options);
  ASSERT_TRUE(sim.Start());
  demo->SetFileStore(sim.URL() + "/files/");
  testing::WsPeer peer;
  ASSERT_TRUE(peer.Connect(sim.Port(), "/ws?SRV=mgmtsim-1&type=Dravik"));

  // Stands for the controller's answer to the topology call with id 1, sent without a registration
  // before it. The first node has status 1 and the second status 2; the dump is asked of the
  // second, so 2 is what counts as online.
  ASSERT_TRUE(peer.Write(
      R"({"msgType":451,"data":{"result":{"message":{"nodes":[)"
      R"({"mac_addr":"aa:bb:cc:00:00:01","status":1},{"mac_addr":"aa:bb:cc:00:00:02","status":2}]},"status":200},"id":1}})"));
  // The file name is built from the node's address without its colons: aa:bb:cc:00:00:02 becomes
  // techdump-aabbcc000002.tgz.
  EXPECT_EQ(peer.Read().value(),
            R"({"msgType":113,"device":{"mac":"aa:bb:cc:00:00:02"},"filename":"techdump-aabbcc000002.tgz",)"
            R"("url":")" +
                sim.URL() + R"(/files/techdump-aabbcc000002.tgz?signature=demo"})");

  // The upload is a plain HTTP request to the same port that serves the WebSocket.
  testing::HttpCall put;
  put.port = sim.Port();
  put.method = "PUT";
  put.target = "/files/techdump-aabbcc000002.tgz?signature=demo";
  put.body = "dump";
  auto stored = testing::Fetch(put);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->status, 200u);
  // The transcript names the stored path without its query, and the size is that of the body:
  // "dump" has 4 bytes.
  EXPECT_THAT(transcript.All(), HasSubstr("agent -> store: file /files/techdump-aabbcc000002.tgz (4 bytes)"));
}

TEST(MgmtTranscript, LabelsSayWhatEachMessageIs) {
  // Pairs of a message and its label. A null id is printed as null, a link event with status 1
  // reads as down, and a stats reply counts its device tables, so two entries give devices=2. A
  // bulk reply lists the keys of its data, even one whose value is null. Text that is not JSON
  // gets a label of its own instead of an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"msgType":451,"data":{"result":{"message":{},"status":200},"id":1,"url":"/api/v2/getTopology"}})",
       "RPC reply (451) id=1 url=/api/v2/getTopology status=200"},
      {R"({"msgType":751,"data":{"result":{"status":0},"error":{"code":-32603,"Message":"Bad Status: 500"},"id":null,"url":"/x"}})",
       "RPC failed (751) id=null url=/x status=0 error=-32603 Bad Status: 500"},
      {R"({"msgType":699,"deviceInfo":{"eType":"Zarvix60","mac":"AA:BB"},"eId":"WIRELESS_LINK_STATUS","varPayload":{"status":1,"peer_node":"n2","name":"link-n1-n2"}})",
       "link event (699) link-n1-n2 down peer=n2"},
      {R"({"msgType":699,"deviceInfo":{"mac":"AA:BB"},"eId":"STATUS_UP","desc":"Device is online"})",
       "node event (699) STATUS_UP mac=AA:BB Device is online"},
      {R"({"msgType":650,"mode":"e2e","type":"TOPOLOGY_CHANGE","data":{"data":"{}","eId":"EVENT_ADD_NODE"}})",
       "notification (650) TOPOLOGY_CHANGE EVENT_ADD_NODE"},
      {R"({"msgType":404,"stats":{"ts":1,"eType":"Dravik","devices_tables":[{},{}]},"ts":1})",
       "stats reply (404) devices=2"},
      {R"({"msgType":450,"data":{"id":"d","nodes":null}})", "bulk API reply (450) id,nodes"},
      {"not json", "not a JSON object"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(DescribeMessage(text), label) << text;
  // A text exactly as long as the limit stays whole. Beyond it, the first characters are kept and
  // the full length is added: 7 bytes at a limit of 3 give "abc... (7 bytes)".
  EXPECT_EQ(Shorten("abcdef", 6), "abcdef");
  EXPECT_EQ(Shorten("abcdefg", 3), "abc... (7 bytes)");
}

TEST(MgmtCommandLine, ReadsOptionsAndRefusesBadOnes) {
  auto line = ParseMgmtCommandLine(
      {"--port", "0", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--scenario", "none", "--account", "a1"});
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(line->port, 0);
  EXPECT_EQ(line->tlsCertFile, "c.pem");
  EXPECT_EQ(line->tlsKeyFile, "k.pem");
  EXPECT_EQ(line->scenario, "none");
  EXPECT_EQ(line->accountId, "a1");
  // A certificate without its key is refused, as the two must come together. The others are a port
  // out of range, a missing value, an unknown scenario and an unknown option.
  for (const std::vector<std::string_view>& bad : std::vector<std::vector<std::string_view>>{
           {"--port", "65536"}, {"--port"}, {"--tls-cert", "c.pem"}, {"--scenario", "other"}, {"--what", "1"}}) {
    EXPECT_FALSE(ParseMgmtCommandLine(bad)) << bad[0];
  }
}

}  // namespace
}  // namespace dravik::sim

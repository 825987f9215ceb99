// The bulk API and the node lookups against the controller simulator.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "common/no_throw.hpp"
#include "sim/controller_sim.hpp"
#include "tests/e2e/e2e_fixture.hpp"

namespace dravik::e2e::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests the bulk request GetTopology and the node lookups, mostly against the controller
// simulator. A bulk request names several APIs, each with a template of the members wanted; the
// reply holds one member per API that worked, and a failing API costs its own member and a log
// entry. startSim() must run before `e2e` or bulk() is used; tests that need a fixed raw answer
// build a second adapter on the fixture's HTTP server instead. Requests with an index come back
// later on an event queue, which nextEvent() waits for by running the loop.
class TopologyTest : public E2ETest {
 protected:
  void startSim(std::size_t nodes = 10) {
    sim::SimOptions options;
    options.nodes = nodes;
    sim.emplace(options);
    ASSERT_TRUE(sim->RunInBackground());
    e2e = adapter("onboard", sim->URL());
  }

  // After a failed call this returns JSON null, so the test goes on with the failure already
  // recorded.
  json::value bulk(const std::string& request) {
    auto reply = run(e2e->GetTopology(request));
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply) return nullptr;
    return json::parse(*reply);
  }

  // The next message on `queue`, or nothing within `bound`.
  std::optional<std::string> nextEvent(agent::EventQueue& queue, std::chrono::steady_clock::duration bound) {
    std::optional<std::string> received;
    bool done = false;
    boost::asio::cancellation_signal stop;
    boost::asio::co_spawn(io, receiveInto(queue, received),
                          boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { done = true; }));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work stays stopped until restart(); without it the next
      // run call would return at once.
      io.restart();
      io.run_one_until(deadline);
    }
    // On timeout the pending receive is cancelled and then waited for. The coroutine holds a
    // reference to the local `received`, and its completion handler one to `done`, so returning
    // earlier would leave both dangling.
    if (!done) stop.emit(boost::asio::cancellation_type::terminal);
    while (!done) {
      io.restart();
      io.run_one();
    }
    return received;
  }

  static boost::asio::awaitable<void> receiveInto(agent::EventQueue& queue, std::optional<std::string>& received) {
    // With kNoThrow a cancelled receive comes back as an error code, and `received` stays empty.
    auto [ec, text] = co_await queue.async_receive(kNoThrow);
    if (!ec) received = std::move(text);
  }

  // Declared before `e2e`, so the adapter is destroyed first, while the simulator it points to
  // still exists.
  std::optional<sim::ControllerSim> sim;
  std::unique_ptr<E2E> e2e;
};

// The expected list, in the mesh's own order, to compare with what the adapter reads over HTTP.
std::vector<std::string> onlineMACs(const sim::Mesh& mesh) {
  std::vector<std::string> macs;
  for (const auto& node : mesh.Nodes())
    if (node.Online()) macs.push_back(node.mac);
  return macs;
}

TEST_F(TopologyTest, BulkRequestSelectsWhatEachTemplateAsks) {
  startSim();
  // In a template an object picks members by name, an array applies its one element to each entry,
  // and a plain number such as 1 or 0 takes the value whole. The method may be in lower case, and
  // "body" is a text that itself holds JSON.
  const auto reply = bulk(R"({"id":{"b":1,"a":[2]},"apis":{
      "topo":{"uri":"/api/v2/getTopology","method":"get","body":null,"properties":{"nodes":[{"name":1,"status":1}]}},
      "node":{"uri":"/api/v2/getNode","method":"POST","body":"{\"name\":\"node-0002\"}","properties":0},
      "none":{"uri":"/api/v2/getCtrlStatusDump","method":"GET","properties":{"noSuchMember":1}}}})");
  const auto mesh = sim->Topology();
  json::array nodes;
  for (const auto& node : mesh.Nodes()) nodes.push_back(json::object{{"name", node.name}, {"status", node.status}});
  EXPECT_EQ(reply.at("topo"), (json::object{{"nodes", nodes}}));
  // Names count from 1 and the list from 0, so node-0002 is entry 1.
  EXPECT_EQ(reply.at("node"), json::value(sim::NodeJson(mesh.Nodes()[1])));
  // A template that selects nothing leaves the member null; no "index" here.
  EXPECT_EQ(reply.at("none"), nullptr);
  // The id may be any JSON value and is handed back; the order of its members plays no part in
  // this comparison.
  EXPECT_EQ(reply.at("id"), json::parse(R"({"a":[2],"b":1})"));
  EXPECT_FALSE(reply.as_object().contains("index"));
  for (const auto& request : sim->Requests()) {
    if (request.path == "/api/v2/getNode") {
      // The body text is sent as it stands, not quoted a second time as a JSON string.
      EXPECT_EQ(request.body, R"({"name":"node-0002"})");
    }
  }
}

TEST_F(TopologyTest, BulkReplyIsWrittenWithKeysInOrder) {
  startSim();
  api.Respond([](const auto&) { return http::testing::RawAnswer(200, R"({"z":1.5,"a":{"y":1e21,"b":0.1}})"); });
  auto e2e2 = adapter("onboard", api.URL());
  // The request lists b before a, and the answer has z before a, so the sorted reply shows the
  // ordering at each level. A template of 1 and one of {"*":1} both take the whole answer here.
  auto reply = run(e2e2->GetTopology(R"({"index":7,"id":"x","apis":{"b":{"uri":"/x","method":"GET","properties":1},
      "a":{"uri":"/y","method":"GET","properties":{"*":1}}}})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            R"({"a":{"a":{"b":0.1,"y":1e+21},"z":1.5},"b":{"a":{"b":0.1,"y":1e+21},"z":1.5},"id":"x","index":7})");
}

// The template is applied while the answer is read; a fault where it does
// not look still makes the answer undecodable.
TEST_F(TopologyTest, AnswerInvalidOutsideTheSelectionLeavesItsMemberOut) {
  api.Respond([](const http::testing::ReceivedRequest& request) {
    // The stray comma lies in "skip", which the template does not ask for, and comes after "a" has
    // already been read.
    if (request.target == "/bad") return http::testing::RawAnswer(200, R"({"a":1,"skip":[1,2,}],"c":2})");
    return http::testing::RawAnswer(200, R"({"a":1,"skip":[1,2],"c":2})");
  });
  auto e2e2 = adapter("onboard", api.URL());
  auto reply = run(e2e2->GetTopology(R"({"apis":{"good":{"uri":"/good","method":"GET","properties":{"a":1}},
      "bad":{"uri":"/bad","method":"GET","properties":{"a":1}}}})"));
  ASSERT_TRUE(reply);
  // "bad" is missing altogether: the "a" read before the fault is not kept as a partial result.
  EXPECT_EQ(*reply, R"({"good":{"a":1}})");
}

// Answers are cut down as they arrive, wherever their pieces split the text;
// an agent resource's answer goes through its template as a controller's does.
TEST_F(TopologyTest, AnswersAreCutDownAsTheyArrive) {
  // Chunks that split a key, a number and an escape.
  const std::vector<std::string> pieces = {R"({"nod)", R"(es":[{"n":12)", R"(.5,"s":"a\u0)", R"(0e9b","x":1}],"sk)",
                                           R"(ip":[1,2]})"};
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk is its size in hexadecimal, a line end, the text and another line end; the first piece
  // has five characters and is sent with size 5. A chunk of size 0 ends the body.
  for (const auto& piece : pieces) chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  chunked += "0\r\n\r\n";
  api.Respond([&](const auto&) { return chunked; });
  auto e2e2 = adapter("onboard", api.URL());
  // The resource is also asked directly, to have its network part to compare with.
  const auto resource = invokeAPI(*e2e2, "/agent/sys/systemInfo", "GET");
  ASSERT_TRUE(resource && resource->status == 200);

  // The resource's clock may pass a second between the two calls, so only
  // its network part is kept.
  auto reply = run(e2e2->GetTopology(R"({"apis":{"a":{"uri":"/x","method":"GET","properties":{"nodes":[{"n":1,"s":1}]}},
      "info":{"uri":"/agent/sys/systemInfo","method":"GET","properties":{"network":1}}}})"));
  ASSERT_TRUE(reply);
  const json::object network{{"network", json::parse(resource->body).at("network")}};
  EXPECT_EQ(json::parse(*reply),
            json::parse(R"({"a":{"nodes":[{"n":12.5,"s":"a\u00e9b"}]},"info":)" + json::serialize(network) + "}"));
}

TEST_F(TopologyTest, AControllerThatNeverAnswersLeavesItsMemberOutAtTheLimit) {
  auto e2e2 = adapter("onboard", api.URL());
  // Short, so that the test ends soon; the bound of 2200 ms below leaves slack for a slow machine.
  E2ETestAccess::setControllerCallLimit(*e2e2, 300ms);
  api.SetBehaviour(http::testing::Behaviour::neverAnswer);
  const auto started = std::chrono::steady_clock::now();
  auto reply = run(e2e2->GetTopology(R"({"apis":{"a":{"uri":"/x","method":"GET","properties":1}}})"));
  // The bulk call itself succeeds; the API that ran out of time is merely absent, which here
  // leaves an empty object.
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{}");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2200ms);
  EXPECT_THAT(logs(),
              Contains(LogEntry{"error", fmt::format("GET \"{}\": time limit of 300 ms exceeded", api.URL("/x"))}));
  // The failure is logged twice, once with its cause and once naming the API. Nothing follows
  // "Body:" because the request had no body.
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "Error while fetching api URI /x, Method GET, Body:"}));
}

TEST_F(TopologyTest, NumbersComeBackAsTheControllerWroteThem) {
  // Numbers that a fast, not correctly rounded reading gets one unit off.
  const std::string answer = R"([-18.913083999999998,57.103729,0.1,1e21,5e-324,-0.0,123456789012345678,2.5E+3])";
  api.Respond([&](const auto&) { return http::testing::RawAnswer(200, answer); });
  auto e2e2 = adapter("onboard", api.URL());
  auto reply = run(e2e2->GetTopology(R"({"apis":{"a":{"uri":"/x","method":"GET","properties":[]}}})"));
  ASSERT_TRUE(reply);
  // The values are kept but the spelling is normalised: 1e21 becomes 1e+21, -0.0 becomes -0 and
  // 2.5E+3 becomes 2500. 123456789012345678 lies above 2^53 and would lose digits if it were read
  // as a double. The empty array as template takes the entries whole.
  EXPECT_EQ(*reply, R"({"a":[-18.913083999999998,57.103729,0.1,1e+21,5e-324,-0,123456789012345678,2500]})");
}

TEST_F(TopologyTest, FailingAPIsLeaveOnlyTheirMemberOut) {
  startSim();
  sim->ScriptPath("/api/v2/getCtrlStatusDump", sim::Fault::status(500));
  sim->ScriptPath("/api/v2/getControllerConfig", sim::Fault::body("not json"));
  // Four of the five APIs fail in different ways: an error status, an undecodable answer, an agent
  // resource that does not exist and a uri without a leading slash.
  const auto reply = bulk(R"({"index":3,"id":"req-1","apis":{
      "dump":{"uri":"/api/v2/getCtrlStatusDump","method":"GET","body":null,"properties":1},
      "config":{"uri":"/api/v2/getControllerConfig","method":"GET","properties":1},
      "agent":{"uri":"/agent/no/such/resource","method":"get","body":"{}","properties":1},
      "bad":{"uri":"no-slash","method":"GET","properties":1},
      "overrides":{"uri":"/api/v2/getNetworkOverridesConfig","method":"GET","properties":{"overrides":1}}}})");
  // The three members are index, id and overrides; a failed API has no member at all, not a null
  // one.
  EXPECT_EQ(reply.as_object().size(), 3u) << json::serialize(reply);
  EXPECT_EQ(reply.at("index"), 3);
  EXPECT_EQ(reply.at("id"), "req-1");
  EXPECT_TRUE(reply.at("overrides").at("overrides").is_string());
  const auto entries = logs();
  EXPECT_THAT(entries, Contains(LogEntry{"error",
                                         "Error while fetching api URI /api/v2/getCtrlStatusDump, "
                                         "Method GET, Body:"}));
  EXPECT_THAT(entries, Contains(LogEntry{"error", ""}));
  EXPECT_THAT(entries, Contains(LogEntry{"error",
                                         "Got 404 while fetching api URI /agent/no/such/resource, "
                                         "Method get, Body:{}"}));
  EXPECT_THAT(entries, Contains(LogEntry{"error", "Error while fetching api URI no-slash, Method GET, Body:"}));
}

TEST_F(TopologyTest, UndecodableBulkRequestsFail) {
  startSim();
  // Both the request as a whole and its members are type-checked: "apis" must be an object of
  // objects, "uri" and "body" texts, "index" an integer. One ill-typed member fails the entire
  // request, unlike an API that fails when called.
  const char* requests[] = {
      "not json",
      "[]",
      R"({"apis":[]})",
      R"({"apis":{"a":"x"}})",
      R"({"apis":{"a":{"uri":5}}})",
      R"({"apis":{"a":{"uri":"/x","body":{}}}})",
      R"({"index":"1"})",
      R"({"index":1.5})",
      R"({"intervalInSec":true})",
  };
  for (const char* request : requests) {
    auto reply = run(e2e->GetTopology(request));
    EXPECT_FALSE(reply) << request;
  }
  EXPECT_EQ(sim->RequestCount("/api/v2/getTopology"), 0u);

  // A request of more apis than any dashboard asks at once makes no call.
  auto manyAPIs = [](int count) {
    // Builds "a0", "a1" and so on, all with the same uri. The comma goes before each entry but the
    // first, and doubled braces are fmt's way to write a literal one.
    std::string request = R"({"apis":{)";
    for (int i = 0; i < count; ++i)
      request += fmt::format(R"({}"a{}":{{"uri":"/api/v2/getTopology","method":"GET"}})", i ? "," : "", i);
    return request + "}}";
  };
  // 65 is the first count refused and 64 the last accepted. The request count stays 0, so the
  // limit is checked before the first call and not after 64 of them.
  auto tooMany = run(e2e->GetTopology(manyAPIs(65)));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Message(), "the bulk API request holds 65 apis, more than 64");
  EXPECT_EQ(sim->RequestCount("/api/v2/getTopology"), 0u);
  EXPECT_TRUE(run(e2e->GetTopology(manyAPIs(64))));
  // One call per name: equal uris in a request are not merged.
  EXPECT_EQ(sim->RequestCount("/api/v2/getTopology"), 64u);

  // Absent members and nulls are no error.
  auto empty = run(e2e->GetTopology(R"({"apis":null,"index":null,"id":null})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{}");
}

TEST_F(TopologyTest, IndexedRequestComesBackOnTheEventQueueAfterItsPeriod) {
  startSim();
  auto queue = std::make_shared<agent::EventQueue>(io.get_executor(), 50);
  ASSERT_TRUE(E2ETestAccess::setEventChannel(*e2e, queue));
  // The queue can be set once; a second one is refused.
  EXPECT_FALSE(E2ETestAccess::setEventChannel(*e2e, std::make_shared<agent::EventQueue>(io.get_executor(), 50)));

  // "index" together with "intervalInSec" schedules the repetition. With no apis, the request
  // makes no controller call.
  const std::string request = R"({"index":4,"intervalInSec":1,"apis":{}})";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(e2e->GetTopology(request)));
  // The call above has already returned its reply; the event follows after the interval of 1 s.
  const auto event = nextEvent(*queue, 5s);
  ASSERT_TRUE(event);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  // The event carries the original request text as its data, so whoever handles it can issue the
  // same request again.
  EXPECT_EQ(*event, R"({"msgType":150,"deviceInfo":{},"data":)" + request + R"(,"eId":"","eTime":0})");
  // It runs once: the next repetition comes from handling this one again.
  EXPECT_FALSE(nextEvent(*queue, 1500ms));

  // Without "index" nothing is scheduled.
  ASSERT_TRUE(run(e2e->GetTopology(R"({"intervalInSec":1,"apis":{}})")));
  EXPECT_FALSE(nextEvent(*queue, 1500ms));
}

TEST_F(TopologyTest, RepetitionWithoutQueueIsDroppedWithAWarning) {
  startSim();
  // No event queue was set on this adapter, so the repetition has nowhere to go once its second
  // has passed.
  ASSERT_TRUE(run(e2e->GetTopology(R"({"index":1,"intervalInSec":1})")));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The spelling must match the adapter's message letter for letter.
  const LogEntry warning{"warning", "eventChanel is not set, cannot send topology event"};
  // The empty check comes first because back() on an empty log would be undefined.
  while (std::chrono::steady_clock::now() < deadline && (logs().empty() || logs().back() != warning)) {
    io.restart();
    io.run_for(50ms);
  }
  EXPECT_EQ(logs().back(), warning);
}

TEST_F(TopologyTest, RepetitionEndsWithTheAgentsContext) {
  startSim();
  // A full queue: the push waits, and gives up when the context ends.
  auto queue = std::make_shared<agent::EventQueue>(io.get_executor(), 1);
  // Fills the single slot, so the push of the first repetition has to wait.
  ASSERT_TRUE(queue->try_send(boost::system::error_code(), "first"));
  ASSERT_TRUE(E2ETestAccess::setEventChannel(*e2e, queue));
  ASSERT_TRUE(run(e2e->GetTopology(R"({"index":1,"intervalInSec":1})")));
  // By the time of the cancel, 1.5 s later, request 1 is past its period and waiting for room in
  // the queue, while request 2 is still in its 30 s period. The cancel therefore meets both kinds
  // of wait.
  ASSERT_TRUE(run(e2e->GetTopology(R"({"index":2,"intervalInSec":30})")));
  io.restart();
  io.run_for(1500ms);
  ctx->Cancel();
  io.restart();
  io.run_for(100ms);
  // Both tasks have ended: nothing is left to run, and only the first message is queued.
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
  EXPECT_EQ(nextEvent(*queue, 100ms), "first");
  // Taking "first" has freed the slot; a push still waiting would get through now and show up
  // here.
  EXPECT_FALSE(nextEvent(*queue, 100ms));
}

TEST_F(TopologyTest, TenThousandNodeTopologyThroughATemplate) {
  startSim(10000);
  const auto reply = bulk(R"({"index":1,"apis":{"t":{"uri":"/api/v2/getTopology","method":"GET",
      "properties":{"nodes":[{"name":1,"mac_addr":1,"status":1}],"sites":[{"name":1,"location":{"*":1}}]}}}})");
  const auto mesh = sim->Topology();
  const auto& nodes = reply.at("t").at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 10000u);
  // Samples every 997th entry, 0 to 9970, which makes eleven nodes spread over the list. Equal
  // entries at equal positions also show that the order is kept.
  for (std::size_t i = 0; i < nodes.size(); i += 997) {
    EXPECT_EQ(nodes[i], (json::object{{"mac_addr", mesh.Nodes()[i].mac},
                                      {"name", mesh.Nodes()[i].name},
                                      {"status", mesh.Nodes()[i].status}}));
  }
  EXPECT_EQ(reply.at("t").at("sites").as_array().size(), mesh.Sites().size());
  EXPECT_EQ(json::parse(mesh.TopologyJson()).at("sites").at(5).at("location"),
            reply.at("t").at("sites").at(5).at("location"));
}

TEST_F(TopologyTest, OnlineMACsInTheControllersOrder) {
  startSim(200);
  const auto mesh = sim->Topology();
  auto macs = run(e2e->GetOnlineNodeMACList());
  ASSERT_TRUE(macs);
  // ElementsAreArray compares the order too, not just the set of addresses.
  EXPECT_THAT(*macs, ElementsAreArray(onlineMACs(mesh)));
  EXPECT_LT(macs->size(), mesh.Nodes().size());  // the mesh has offline and unseen nodes
  EXPECT_THAT(logs(), Contains(LogEntry{"debug", "Fetching MAC list"}));
  // "MAC List [" is ten characters long; the rest depends on the mesh.
  EXPECT_EQ(logs().back().msg.substr(0, 10), "MAC List [");

  // Nodes without a MAC, below status 2, or null are skipped.
  sim->ScriptPath("/api/v2/getTopology",
                  sim::Fault::body(R"({"nodes":[{"mac_addr":"a","status":2},{"mac_addr":"","status":3},
                      {"mac_addr":"b","status":1},{"status":3},null,{"mac_addr":"c","status":0},
                      {"mac_addr":"d","status":3,"name":5}]})"));
  macs = run(e2e->GetOnlineNodeMACList());
  ASSERT_TRUE(macs);
  // Status 2 is the lowest that counts as online, so "a" is in and "b" is out. The ill-typed name
  // of "d" does no harm, since this lookup does not read names.
  EXPECT_THAT(*macs, ElementsAre("a", "d"));
  EXPECT_EQ(logs().back(), (LogEntry{"debug", "MAC List [a d]"}));
  sim->ScriptPath("/api/v2/getTopology", sim::Fault::body(R"({"nodes":[]})"));
  macs = run(e2e->GetOnlineNodeMACList());
  ASSERT_TRUE(macs);
  // A list without nodes is a success with an empty result, not an error.
  EXPECT_TRUE(macs->empty());
}

TEST_F(TopologyTest, OnlineMACListFailures) {
  startSim();
  struct Case {
    sim::Fault fault;
    std::string logged;
  };
  // A status must be an integer from 0 to 255, so 256 and the text "2" give the same message. One
  // ill-typed node fails the whole list, whereas a null node or an absent MAC is skipped, as the
  // test above shows.
  const Case cases[] = {
      {sim::Fault::status(500), "Error while fetching topology Bad Status: 500"},
      {sim::Fault::body("<html>"), "Error while fetching topology syntax error"},
      {sim::Fault::body(R"({"nodes":{}})"), "Error while fetching topology member \"nodes\" is not an array"},
      {sim::Fault::body(R"({"nodes":[{"mac_addr":"a","status":"2"}]})"),
       "Error while fetching topology member \"status\" is not an integer from 0 to 255"},
      {sim::Fault::body(R"({"nodes":[{"mac_addr":"a","status":256}]})"),
       "Error while fetching topology member \"status\" is not an integer from 0 to 255"},
      {sim::Fault::body(R"({"nodes":[{"mac_addr":7,"status":2}]})"),
       "Error while fetching topology member \"mac_addr\" is not a text"},
      {sim::Fault::body(R"({"nodes":[1]})"), "Error while fetching topology a node is not a JSON object"},
  };
  for (const auto& c : cases) {
    sim->ScriptPath("/api/v2/getTopology", c.fault);
    auto macs = run(e2e->GetOnlineNodeMACList());
    EXPECT_FALSE(macs) << c.logged;
    EXPECT_EQ(logs().back(), (LogEntry{"error", c.logged}));
  }
}

TEST_F(TopologyTest, ControllerThatNeverAnswersEndsWithTheContext) {
  startSim();
  sim->ScriptPath("/api/v2/getTopology", sim::Fault::hang());
  sim->ScriptPath("/api/v2/getNode", sim::Fault::hang());
  // The outer optional tells whether the coroutine has finished, the inner Expected whether it
  // succeeded.
  std::optional<Expected<std::vector<std::string>>> macs;
  std::optional<Expected<std::string>> bulkReply;
  boost::asio::co_spawn(io, http::testing::StoreResult(e2e->GetOnlineNodeMACList(), macs), boost::asio::detached);
  boost::asio::co_spawn(
      io,
      http::testing::StoreResult(e2e->GetTopology(R"({"apis":{"n":{"uri":"/api/v2/getNode","method":"POST","body":"{}",
                                "properties":1}}})"),
                                 bulkReply),
      boost::asio::detached);
  io.restart();
  // Long enough for both requests to go out; the two checks that follow show they are still
  // waiting when the context is cancelled.
  io.run_for(300ms);
  EXPECT_FALSE(macs);
  EXPECT_FALSE(bulkReply);
  ctx->Cancel();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((!macs || !bulkReply) && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(20ms);
  }
  ASSERT_TRUE(macs);
  // The two calls end differently: the MAC list has nothing to return and fails, while the bulk
  // call succeeds without the member of the API that was cut off.
  EXPECT_FALSE(*macs);
  ASSERT_TRUE(bulkReply);
  ASSERT_TRUE(*bulkReply);
  EXPECT_EQ(**bulkReply, "{}");
}

TEST_F(TopologyTest, NodeByName) {
  startSim();
  const auto mesh = sim->Topology();
  auto node = run(E2ETestAccess::getNode(*e2e, "node-0003"));
  ASSERT_TRUE(node);
  EXPECT_EQ(*node, sim::NodeJson(mesh.Nodes()[2]));

  // The name holds a quote and a backslash; both must be escaped in the request body, or it would
  // not be valid JSON.
  auto missing = run(E2ETestAccess::getNode(*e2e, "a \"quoted\\ name"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Bad Status: 404");
  EXPECT_EQ(sim->Requests().back().body, R"({"name":"a \"quoted\\ name"})");

  // Valid JSON of the wrong kind: a node must be an object, so an array is a failure.
  sim->ScriptPath("/api/v2/getNode", sim::Fault::body("[1]"));
  EXPECT_FALSE(run(E2ETestAccess::getNode(*e2e, "node-0003")));
}

TEST_F(TopologyTest, NodeNameFromMAC) {
  startSim();
  const auto mesh = sim->Topology();
  const auto& third = mesh.Nodes()[2];
  ::testing::internal::CaptureStdout();
  auto name = run(E2ETestAccess::getNodeNameFromMAC(*e2e, third.mac));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, third.name);
  // The lookup prints a line for each node it compares, the node's MAC and then the wanted one,
  // and stops at the match. For the third node that makes three lines, the last with the same MAC
  // twice.
  EXPECT_EQ(printed, fmt::format("{0} {2}\n{1} {2}\n{2} {2}\n", mesh.Nodes()[0].mac, mesh.Nodes()[1].mac, third.mac));

  std::string upper = third.mac;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto notFound = run(E2ETestAccess::getNodeNameFromMAC(*e2e, upper));
  ASSERT_FALSE(notFound);
  // MACs are compared with regard to case: the upper-case form of a known address is not found.
  EXPECT_EQ(notFound.error().Message(), "Node not found " + upper);

  sim->ScriptPath("/api/v2/getTopology", sim::Fault::body(R"({"nodes":[{"mac_addr":"aa","name":""}]})"));
  // A node that matches but has an empty name counts as not found.
  EXPECT_EQ(run(E2ETestAccess::getNodeNameFromMAC(*e2e, "aa")).error().Message(), "Node not found aa");
  // A name found in a partly ill-typed list is not trusted.
  sim->ScriptPath("/api/v2/getTopology",
                  sim::Fault::body(R"({"nodes":[{"mac_addr":"aa","name":7},{"mac_addr":"bb","name":"n"}]})"));
  // The node sought, "bb", is well formed; the ill-typed name of "aa" before it fails the lookup
  // all the same.
  auto partly = run(E2ETestAccess::getNodeNameFromMAC(*e2e, "bb"));
  ASSERT_FALSE(partly);
  EXPECT_EQ(partly.error().Message(), "member \"name\" is not a text");
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "member \"name\" is not a text"}));
  sim->ScriptPath("/api/v2/getTopology", sim::Fault::status(503));
  EXPECT_EQ(run(E2ETestAccess::getNodeNameFromMAC(*e2e, "aa")).error().Message(), "Bad Status: 503");
}

}  // namespace
}  // namespace dravik::e2e::testing

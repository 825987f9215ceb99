/*
 * Checks how the E2E adapter answers questions about identity and management addresses and sets
 * the clock, on the onboard, external and other deployments. A test starts an adapter with
 * start(), runs its coroutines one at a time on io, and compares the result with the log and the
 * requests that the controller simulator received. An answer must be scripted before the call that
 * needs it and stays in force for its path until replaced. Onboard, the adapter asks the
 * controller over HTTP; on the external deployment, addresses come from FakeSystem and the
 * controller is not asked.
 */
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "common/qzerrors/not_implemented.hpp"
#include "sim/controller_sim.hpp"
#include "tests/e2e/e2e_fixture.hpp"

namespace dravik::e2e::testing {
namespace {

using namespace std::chrono_literals;
using sim::Fault;

// The "extra" member holds an array, unlike the texts around it, to show that unknown members are
// skipped whatever their type.
constexpr const char* kDeviceInfo =
    R"({"type":"controller","name":"pop-1","mac":"aa:bb:cc:00:00:01","msn":"SN-0042","model":"ZX60-DN","extra":[1]})";
constexpr const char* kDeviceInfoLogged =
    "onboard e2e getDeviceInfo API {Type:controller Name:pop-1 Mac:aa:bb:cc:00:00:01 Msn:SN-0042 Model:ZX60-DN}";
// "overrides" is a text that itself holds JSON, so it is parsed twice. This one has no
// "ntpServers" at all.
constexpr const char* kNoNTP = R"({"overrides":"{\"sysParams\":{\"country\":\"US\"},\"envParams\":{}}"})";

class IdentityTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    // The simulator must be up before start() reads its URL. A fatal failure here keeps the test
    // body from running.
    ASSERT_TRUE(controller.Start(io.get_executor()));
  }
  void TearDown() override {
    // The simulator runs on the fixture's io, so it stops before the base class tears down.
    controller.Stop();
    E2ETest::TearDown();
  }

  // An adapter on `deployment` talking to the simulator, and the result of
  // its start-up.
  Expected<void> start(const std::string& deployment) {
    // Each call makes a new system and a new adapter, so no stored description carries over and a
    // test sets the fields of system after start(). dockerHost is shared by all calls, and its
    // count runs on.
    system = std::make_shared<FakeSystem>(deployment);
    e2e = std::make_unique<E2E>(controller.URL(), "https://mgmt.example.test", std::map<std::string, std::string>{},
                                system);
    e2e->SetDockerHostFactory([this] { return dockerHost; });
    return http::testing::RunFor(io, e2e->Init(ctx));
  }

  std::size_t requests(std::string_view path) const { return controller.RequestCount(path); }

  sim::ControllerSim controller;
  std::shared_ptr<FakeSystem> system;
  std::shared_ptr<FakeDockerHost> dockerHost = std::make_shared<FakeDockerHost>();
  std::unique_ptr<E2E> e2e;
};

TEST_F(IdentityTest, OnboardStartUpReadsTheDeviceDescriptionThatServesLaterCalls) {
  controller.ScriptPath("/local/getDeviceInfo", Fault::body(kDeviceInfo));
  ASSERT_TRUE(start("onboard"));
  // This is fatal because back() below needs at least one request.
  ASSERT_EQ(requests("/local/getDeviceInfo"), 1u);
  const auto request = controller.Requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(dockerHost->inits, 0) << "no docker-host channel onboard";

  // The second round shows that reading the stored description does not use it up.
  for (int call = 0; call < 2; ++call) {
    auto serialNo = run(e2e->GetSerialNo());
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(serialNo) << serialNo.error().Message();
    EXPECT_EQ(*serialNo, "SN-0042");
    // GetSerialNo logs the description on each call, even when it comes from the store.
    EXPECT_EQ(logs().back(), (LogEntry{"info", kDeviceInfoLogged}));
    const auto before = logs().size();
    auto mac = run(e2e->GetMAC());
    ASSERT_TRUE(mac) << mac.error().Message();
    EXPECT_EQ(*mac, "aa:bb:cc:00:00:01");
    EXPECT_EQ(logs().size(), before) << "GetMAC logs nothing";
  }
  EXPECT_EQ(requests("/local/getDeviceInfo"), 1u) << "the stored description is used";
}

TEST_F(IdentityTest, OnboardStartUpWithTheSimulatorsOwnDevice) {
  ASSERT_TRUE(start("onboard"));
  // mesh is a named copy because pop points into its nodes. The expected values come from the
  // simulator's own pop node, not from constants.
  const auto mesh = controller.Topology();
  const auto pop = std::find_if(mesh.Nodes().begin(), mesh.Nodes().end(), [](const auto& n) { return n.popNode; });
  ASSERT_NE(pop, mesh.Nodes().end());
  EXPECT_EQ(run(e2e->GetSerialNo()).value(), pop->hardwareSn);
  EXPECT_EQ(run(e2e->GetMAC()).value(), pop->mac);
}

TEST_F(IdentityTest, OnboardStartUpFailsWhenTheDescriptionCannotBeHad) {
  // The cases cover a bad status, text that is not JSON, a member of the wrong type, a root that
  // is not an object and a connection closed before the answer. Only the last message names the
  // method and URL.
  const std::pair<Fault, std::string> cases[] = {
      {Fault::status(500), "Bad Status: 500"},
      {Fault::body("not json"), "syntax error"},
      {Fault::body(R"({"msn":42})"), "deviceInfo: member \"msn\" is not a text"},
      {Fault::body(R"(["SN-0042"])"), "deviceInfo: the answer is not a JSON object"},
      {Fault::close(), fmt::format("POST \"{}/local/getDeviceInfo\": read: end of stream", controller.URL())},
  };
  for (const auto& [fault, message] : cases) {
    controller.ScriptPath("/local/getDeviceInfo", fault);
    // A new adapter in each round means that no earlier answer can hide the failure. Start-up
    // returns the error and logs the same text.
    auto started = start("onboard");
    ASSERT_FALSE(started) << message;
    EXPECT_EQ(started.error().Message(), message);
    EXPECT_EQ(logs().back(), (LogEntry{"error", message}));
  }
}

TEST_F(IdentityTest, EmptyMembersAreFetchedAgainAndAFailedFetchKeepsTheStoredRecord) {
  // No "msn": the serial number reads as empty, without error, and each call
  // asks again.
  controller.ScriptPath("/local/getDeviceInfo", Fault::body(R"({"mac":"aa:bb:cc:00:00:01","msn":null})"));
  ASSERT_TRUE(start("onboard"));
  EXPECT_EQ(run(e2e->GetSerialNo()).value(), "");
  // One request comes from start-up and one from the call: an empty serial number counts as not
  // stored.
  EXPECT_EQ(requests("/local/getDeviceInfo"), 2u);

  controller.ScriptPath("/local/getDeviceInfo", Fault::status(503));
  auto serialNo = run(e2e->GetSerialNo());
  ASSERT_FALSE(serialNo);
  EXPECT_EQ(serialNo.error().Message(), "Bad Status: 503");
  EXPECT_FALSE(qzerrors::IsNotImplemented(serialNo.error()));
  // The stored MAC is not empty, so it is returned without a request. The count of 3 is the two
  // earlier ones plus the failed fetch.
  EXPECT_EQ(run(e2e->GetMAC()).value(), "aa:bb:cc:00:00:01") << "the stored record is unchanged";
  EXPECT_EQ(requests("/local/getDeviceInfo"), 3u);

  controller.ScriptPath("/local/getDeviceInfo", Fault::body(kDeviceInfo));
  EXPECT_EQ(run(e2e->GetSerialNo()).value(), "SN-0042");
  EXPECT_EQ(logs().back(), (LogEntry{"info", kDeviceInfoLogged}));
  // The fourth request succeeds, and its description replaces the stored one.
  EXPECT_EQ(requests("/local/getDeviceInfo"), 4u);
}

TEST_F(IdentityTest, ExternalDeploymentHasNoControllerIdentityAndNeverSetsTheClock) {
  ASSERT_TRUE(start("external"));
  EXPECT_EQ(dockerHost->inits, 1);

  // Both methods have the same signature, so a list of member pointers can run the same checks on
  // each. The error is of the not-implemented kind, which callers can tell from a failed fetch.
  for (auto operation : {&E2E::GetSerialNo, &E2E::GetMAC}) {
    auto answer = run(((*e2e).*operation)());
    ASSERT_FALSE(answer);
    EXPECT_TRUE(qzerrors::IsNotImplemented(answer.error()));
    EXPECT_EQ(answer.error().Message(), "Function only supported on onboard");
    EXPECT_EQ(logs().back(), (LogEntry{"warning", "Function only supported on onboard"}));
  }

  const auto before = logs().size();
  auto set = run(e2e->SetSystemTime(1700000000));
  ASSERT_FALSE(set);
  EXPECT_TRUE(qzerrors::IsNotImplemented(set.error()));
  EXPECT_EQ(set.error().Message(), "SetSystemTime method is not implemented");
  // Unlike the two identity calls, this refusal leaves no warning in the log.
  EXPECT_EQ(logs().size(), before);
  EXPECT_TRUE(system->commands.empty());
  EXPECT_TRUE(controller.Requests().empty()) << "nothing is asked of the controller";
}

TEST_F(IdentityTest, OnboardManagementAddressesFromTheMinionConfiguration) {
  ASSERT_TRUE(start("onboard"));
  // POP_ADDR supplies the IPv6 address and the member of "envParams" the IPv4 one. POP_IFACE and
  // TIMEZONE are not used, and the gateway is read and logged but is not part of the result.
  controller.ScriptPath("/local/minionConfigGet",
                        Fault::body(R"({"popParams":{"POP_ADDR":"fd00::1","GW_ADDR":"fd00::fe","POP_IFACE":"nic1"},)"
                                    R"("envParams":{"VANTREL_MGMT_IPV4_ADDR":"10.0.0.5","TIMEZONE":"UTC"}})"));
  auto address = run(e2e->GetMgmtAddress());
  ASSERT_TRUE(address) << address.error().Message();
  EXPECT_EQ(address->ipv4, "10.0.0.5");
  EXPECT_EQ(address->ipv6, "fd00::1");
  EXPECT_EQ(logs().back(), (LogEntry{"info",
                                     "onboard e2e minionConfigGet API {PopParams:{PopAddr:fd00::1 GwAddr:fd00::fe} "
                                     "EnvParams:{MgmtIPv4Addr:10.0.0.5}}"}));
  EXPECT_EQ(controller.Requests().back().method, "POST");
  EXPECT_EQ(controller.Requests().back().body, "{}");

  // Missing members stay empty.
  controller.ScriptPath("/local/minionConfigGet",
                        Fault::body(R"({"envParams":{"VANTREL_MGMT_IPV4_ADDR":"10.0.0.5"}})"));
  address = run(e2e->GetMgmtAddress());
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ipv4, "10.0.0.5");
  EXPECT_EQ(address->ipv6, "");

  // A missing member is accepted, but one of the wrong type fails the whole call, even if the
  // other address could be read.
  const std::pair<Fault, std::string> failures[] = {
      {Fault::status(500), "Bad Status: 500"},
      {Fault::body("{"), "incomplete JSON"},
      {Fault::body(R"({"popParams":{"POP_ADDR":["fd00::1"]}})"),
       "minionConfigStruct: member \"POP_ADDR\" is not a text"},
      {Fault::body(R"({"envParams":"10.0.0.5"})"), "minionConfigStruct: member \"envParams\" is not an object"},
  };
  for (const auto& [fault, message] : failures) {
    controller.ScriptPath("/local/minionConfigGet", fault);
    address = run(e2e->GetMgmtAddress());
    ASSERT_FALSE(address) << message;
    EXPECT_EQ(address.error().Message(), message);
    // The prefix is only in the log; the caller gets the bare message.
    EXPECT_EQ(logs().back(), (LogEntry{"error", "Error while getting minion config " + message}));
  }
}

TEST_F(IdentityTest, ExternalManagementAddressesFromTheHost) {
  ASSERT_TRUE(start("external"));
  // The fake answers for this one name, so a result shows that the adapter asks for eth0.
  system->ipv4Iface = "eth0";
  system->ipv4 = IPv4Addr{"192.0.2.7", "192.0.2.1", 24};
  auto address = run(e2e->GetMgmtAddress());
  ASSERT_TRUE(address) << address.error().Message();
  EXPECT_EQ(address->ipv4, "192.0.2.7");
  EXPECT_EQ(address->ipv6, "") << "no IPv6 record is no failure";

  system->ipv6Iface = "eth0";
  system->ipv6 = IPv6Addr{"2001:db8::7", "2001:db8::1", 64, ""};
  address = run(e2e->GetMgmtAddress());
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ipv6, "2001:db8::7");

  // The IPv6 record is still set, yet the call fails: IPv4 is required and IPv6 is optional.
  system->ipv4 = Error("iface eth0 is not found");
  address = run(e2e->GetMgmtAddress());
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().Message(), "iface eth0 is not found");
  EXPECT_TRUE(controller.Requests().empty());
}

TEST_F(IdentityTest, OtherDeploymentsHaveNoManagementAddress) {
  // A deployment that is neither onboard nor external succeeds with empty addresses instead of a
  // not-implemented error.
  ASSERT_TRUE(start("lab"));
  auto address = run(e2e->GetMgmtAddress());
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ipv4, "");
  EXPECT_EQ(address->ipv6, "");
}

TEST_F(IdentityTest, SetSystemTimeRunsDateWithTwoArgumentsWhenNoNTPServerIsSet) {
  // Four ways to have no NTP server: the member is absent, an empty object or null, or "sysParams"
  // itself is missing.
  const char* overrides[] = {
      kNoNTP,
      R"({"overrides":"{\"sysParams\":{\"ntpServers\":{}}}"})",
      R"({"overrides":"{\"sysParams\":{\"ntpServers\":null}}"})",
      R"({"overrides":"{}"})",
  };
  // The "@" tells date to read seconds since 1970. -86400 is one day before that, 4102444800 is
  // beyond the signed 32-bit limit of 2147483647, and 0 is a real time, not a sign for "unset".
  const std::pair<std::int64_t, const char*> times[] = {
      {1700000000, "@1700000000"}, {-86400, "@-86400"}, {4102444800, "@4102444800"}, {0, "@0"}};
  ASSERT_TRUE(start("onboard"));
  // FakeSystem fails commands by default, so success has to be set, and only after start() has
  // made the system.
  system->commandResult = std::string();
  for (const char* answer : overrides) {
    controller.ScriptPath("/api/v2/getNetworkOverridesConfig", Fault::body(answer));
    for (auto [epoch, argument] : times) {
      // Cleared in each round so that the count below is for one call.
      system->commands.clear();
      auto set = run(e2e->SetSystemTime(epoch));
      ASSERT_TRUE(set) << answer << ": " << set.error().Message();
      ASSERT_EQ(system->commands.size(), 1u);
      EXPECT_THAT(system->commands[0].first, ::testing::ElementsAre("date", "-s", argument));
      EXPECT_EQ(system->commands[0].second, 5s);
    }
  }
  EXPECT_EQ(controller.Requests().back().method, "GET");

  // The last scripted overrides still name no server, so the call gets as far as date and passes
  // its failure on.
  system->commandResult = Error("command timed out after 5s");
  auto set = run(e2e->SetSystemTime(1700000000));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "command timed out after 5s");
  EXPECT_EQ(logs().back(), (LogEntry{"error", "Error while setting system time, command timed out after 5s"}));
}

TEST_F(IdentityTest, SetSystemTimeLeavesTheClockToNTPAndFailsWithTheOverrides) {
  ASSERT_TRUE(start("onboard"));
  // The command would succeed if it were run, so the failures below must come from the overrides.
  system->commandResult = std::string();
  // The simulator's own overrides name two NTP servers.
  auto set = run(e2e->SetSystemTime(1700000000));
  ASSERT_FALSE(set);
  // Time kept by NTP is reported as not implemented, while the failed fetches below are ordinary
  // errors.
  EXPECT_TRUE(qzerrors::IsNotImplemented(set.error()));
  EXPECT_EQ(set.error().Message(), "NTP Server already set");
  EXPECT_EQ(requests("/api/v2/getNetworkOverridesConfig"), 1u);

  struct Case {
    Fault fault;
    std::string message;
    bool logged;
  };
  // The clock is left alone when the overrides cannot be understood. In the second case
  // "overrides" is missing, in the third it is an object instead of a text, and in the fifth the
  // servers are an array instead of an object. `logged` tells whether the error itself reaches the
  // log.
  const Case cases[] = {
      {Fault::status(502), "Bad Status: 502", true},
      {Fault::body(R"({"config":"{}"})"), "Unable to fetch the network overrides", false},
      {Fault::body(R"({"overrides":{"sysParams":{}}})"), "value of config key should be string", false},
      {Fault::body(R"({"overrides":"not json"})"), "syntax error", true},
      {Fault::body(R"({"overrides":"{\"sysParams\":{\"ntpServers\":[\"ntp\"]}}"})"),
       "member \"ntpServers\" is not an object of texts", true},
      {Fault::body("[]"), "the answer is not a JSON object", true},
  };
  for (const auto& c : cases) {
    controller.ScriptPath("/api/v2/getNetworkOverridesConfig", c.fault);
    const auto before = logs().size();
    set = run(e2e->SetSystemTime(1700000000));
    ASSERT_FALSE(set) << c.message;
    EXPECT_EQ(set.error().Message(), c.message);
    EXPECT_FALSE(qzerrors::IsNotImplemented(set.error()));
    if (c.logged) {
      EXPECT_EQ(logs().back(), (LogEntry{"error", c.message}));
    } else {
      EXPECT_EQ(logs().size(), before + 2) << c.message;
      EXPECT_EQ(logs().back().level, "debug") << "only the request and the answer are logged";
    }
  }
  // The list is not cleared in this test, so being empty covers the first call and all the cases.
  EXPECT_TRUE(system->commands.empty());
}

TEST_F(IdentityTest, RequestsEndWithTheAgentsContext) {
  // Without "msn" the serial number is not stored, so GetSerialNo has to ask again and meets the
  // hanging answer.
  controller.ScriptPath("/local/getDeviceInfo", Fault::body(R"({"mac":"aa:bb:cc:00:00:01"})"));
  ASSERT_TRUE(start("onboard"));
  controller.ScriptPath("/local/getDeviceInfo", Fault::hang());
  // The timer shares io with the request and fires while run() drives it. The simulator never
  // answers, so cancelling the context is what ends the call.
  boost::asio::steady_timer cancel(io, 200ms);
  cancel.async_wait([this](boost::system::error_code) { ctx->Cancel(); });
  auto serialNo = run(e2e->GetSerialNo());
  ASSERT_FALSE(serialNo);
  EXPECT_EQ(serialNo.error().Message(),
            fmt::format("POST \"{}/local/getDeviceInfo\": request cancelled", controller.URL()));
}

}  // namespace
}  // namespace dravik::e2e::testing

// The agent's resources on the external deployment, run on a stand-in docker
// host: a real sshd on loopback and stand-in host programs.
#include <boost/asio/experimental/channel.hpp>
#include <gmock/gmock.h>

#include "common/json_text.hpp"
#include "system/ssh.hpp"
#include "tests/e2e/agent_api_fixture.hpp"
#include "tests/support/ssh/docker_host.hpp"

namespace dravik::e2e::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every character a shell or a command line would read as something else.
const std::string kAwkwardText = "it's \"quoted\"; $(id) `id` $HOME\nnext line \\ * ~";

class DockerHostAgentAPITest : public AgentAPITest {
 protected:
  // The facts file and settings are the same for the adapter and its docker host. The factory goes
  // in before Init, which starts the channel. Init's result is dropped, so a failed start-up shows
  // only in later answers. The factory reaches host through this, so the adapter must not use it
  // after the fixture is gone.
  std::unique_ptr<E2E> external() {
    auto e2e = std::make_unique<E2E>(api.URL(), "https://mgmt.example.test", std::map<std::string, std::string>{},
                                     std::make_shared<DeploymentSystem>("external", host.FactsFile()), host.Settings());
    e2e->SetDockerHostFactory([this] { return system::NewDockerHost(host.Settings(), host.FactsFile()); });
    static_cast<void>(http::testing::RunFor(io, e2e->Init(ctx)));
    return e2e;
  }

  // A program recording its arguments into the scratch folder; returns the
  // file they go to.
  std::string recorder(const std::string& name, const std::string& then = "") {
    const std::string file = host.Scratch() + "/" + name + ".args";
    // The text in `then` runs after the arguments are recorded, so what it prints becomes the
    // program's answer and its exit status becomes the program's own.
    host.AddProgram(name, RecordArgumentsTo(file) + "\n" + then);
    return file;
  }

  // The texts queued on `events` so far.
  static std::vector<std::string> drain(agent::EventQueue& events) {
    std::vector<std::string> texts;
    // try_receive calls the handler only if a text is ready and otherwise returns false, so the
    // loop empties the queue without waiting.
    while (events.try_receive([&](boost::system::error_code, std::string text) { texts.push_back(text); })) {
    }
    return texts;
  }

  sshtest::TestDockerHost host;
};

TEST_F(DockerHostAgentAPITest, FailuresOfHostProgramsAnswerWithTheirErrorReport) {
  struct Case {
    std::string output;
    int status;
    std::string reply;
  };
  // With status 0 the output is relayed unchanged, even when empty. With any other status here,
  // the whole output has to be a JSON report: an "error" that is null or an object without
  // "message" gives an empty message, while a flat text, a numeric message or a progress line
  // ahead of the JSON gives InternalError.
  const Case cases[] = {
      {R"({"error": {"message": "no such gateway"}})", 1, R"({"success":false,"message":"no such gateway"})"},
      {R"({"error": {}})", 2, R"({"success":false,"message":""})"},
      {R"({"error": null, "other": 1})", 1, R"({"success":false,"message":""})"},
      {"", 1, R"({"success":false,"message":"InternalError"})"},
      {"Segmentation fault", 139, R"({"success":false,"message":"InternalError"})"},
      {"applying 50%\n{\"error\": {\"message\": \"late\"}}", 1, R"({"success":false,"message":"InternalError"})"},
      {R"({"error": {"message": 7}})", 1, R"({"success":false,"message":"InternalError"})"},
      {R"({"error": "flat"})", 1, R"({"success":false,"message":"InternalError"})"},
      {"routes updated\n", 0, R"({"success":true,"message":"routes updated\n"})"},
      {"", 0, R"({"success":true,"message":""})"},
  };
  auto e2e = external();
  for (const auto& c : cases) {
    host.AddAnsweringProgram("internal_sys_route_settings", c.output, c.status);
    const auto response = call(*e2e, "/agent/sys/routes", "POST", "{}");
    // The HTTP status stays 200 for a failed program too; the failure is told by "success" in the
    // body.
    EXPECT_EQ(response.status, 200) << c.output;
    EXPECT_EQ(response.body, c.reply) << c.output;
  }
  // The log holds the entries of all rounds, so one match is enough. Only the start is compared,
  // as the parser's own text follows it.
  const auto entries = logs();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.level == "error" && e.msg.starts_with("Error while parsing error response, : ");
  }));
}

TEST_F(DockerHostAgentAPITest, RoutesAndNTPRelayTheProgramOrRefuseOtherMethods) {
  auto e2e = external();
  const std::string routes = recorder("internal_sys_route_settings", R"(echo '{"routes":[]}')");
  const std::string ntp = recorder("internal_ntp_settings", R"(echo '{"servers":["a"]}')");

  // The method is matched without regard to case. A read returns the program's output as it is,
  // including the newline that echo adds.
  for (const char* method : {"get", "GET", "gEt"}) {
    auto response = call(*e2e, "/agent/sys/routes", method);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"routes\":[]}\n");
    // A read passes no argument, and that is how the program tells it from a change, where the
    // body is the argument.
    EXPECT_THAT(RecordedArguments(routes), IsEmpty());
    // The query string does not affect which resource answers.
    response = call(*e2e, "/agent/sys/ntpSettings?x=1", method);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"servers\":[\"a\"]}\n");
  }
  // A post puts the output into "message" as text, so its quotes and final newline arrive escaped,
  // where a get returned the same output bare.
  const std::pair<const char*, const char*> posts[] = {
      {"/agent/sys/routes", R"({"success":true,"message":"{\"routes\":[]}\n"})"},
      {"/agent/sys/ntpSettings", R"({"success":true,"message":"{\"servers\":[\"a\"]}\n"})"},
  };
  for (const auto& [path, reply] : posts) {
    const auto response = call(*e2e, path, "Post", kAwkwardText);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.body, reply) << path;
  }
  // The body crosses the SSH command line and must come out as one unchanged argument. If a shell
  // read any of it, $HOME would be replaced or the text would break at a space or newline.
  EXPECT_THAT(RecordedArguments(routes), ElementsAre(kAwkwardText));
  EXPECT_THAT(RecordedArguments(ntp), ElementsAre(kAwkwardText));

  for (const char* method : {"put", "DELETE", ""}) {
    EXPECT_EQ(call(*e2e, "/agent/sys/routes", method).status, 400);
    EXPECT_EQ(call(*e2e, "/agent/sys/ntpSettings", method).status, 400);
  }
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "method DELETE not supported"}));
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "Internal error method DELETE not supported"}));
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "Internal error Not a valid method"}));

  host.AddAnsweringProgram("internal_sys_route_settings", R"({"error":{"message":"x"}})", 1);
  host.AddAnsweringProgram("internal_ntp_settings", R"({"error":{"message":"x"}})", 1);
  // A failed read gives status 400 and no report, unlike a failed post, which gives 200 with
  // "success" false.
  auto response = call(*e2e, "/agent/sys/routes", "get");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "");
  response = call(*e2e, "/agent/sys/ntpSettings", "get");
  EXPECT_EQ(response.status, 400);
  EXPECT_THAT(logs(), Contains(LogEntry{"error", "Internal error Unable to fetch NTP status"}));
}

TEST_F(DockerHostAgentAPITest, NetworkSettingsNotifyTheServerOnlyAfterSuccess) {
  auto e2e = external();
  // The single quote would end a quoted shell word and the semicolon would start a second command,
  // so an exact match below shows that the body was quoted correctly.
  const std::string body = R"({"eth0":{"ipv4":"10.0.0.2/24"},"note":")" + std::string("x'; reboot") + "\"}";
  const std::string settings = recorder("internal_update_sys_network_settings");

  // No queue yet: the notification is dropped, the answer is the same.
  auto response = call(*e2e, "/agent/sys/updateNetworkSettings", "post", body);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"success":true,"message":""})");
  EXPECT_THAT(RecordedArguments(settings), ElementsAre(body));
  const auto entries = logs();
  // The dropped notification leaves a warning that names its type.
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.level == "warning" && e.msg.find("SYSTEM_NETWORK_UPDATE") != std::string::npos;
  }));

  // The queue holds 50 texts, far more than the one sent here, so no reader has to be waiting. The
  // check is fatal because the rest of the test depends on the queue.
  auto events = std::make_shared<agent::EventQueue>(io.get_executor(), 50);
  ASSERT_TRUE(E2ETestAccess::setEventChannel(*e2e, events));
  // Neither the method nor the form of the body is checked: "any" works like "post", and "ab?" is
  // not JSON. The event carries the body in base64. The bytes 61 62 3F split into the values 24,
  // 22, 8 and 63, giving "YWI/"; the last one shows the standard alphabet, as the URL form would
  // end in "_".
  response = call(*e2e, "/agent/sys/updateNetworkSettings", "any", "ab?");
  EXPECT_EQ(response.body, R"({"success":true,"message":""})");
  EXPECT_THAT(drain(*events),
              ElementsAre(R"({"msgType":650,"data":"YWI/","mode":"e2e","type":"SYSTEM_NETWORK_UPDATE"})"));

  host.AddAnsweringProgram("internal_update_sys_network_settings", R"({"error":{"message":"bad mask"}})", 1);
  response = call(*e2e, "/agent/sys/updateNetworkSettings", "POST", body);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"success":false,"message":"bad mask"})");
  // The program ran but reported an error, so nothing may be queued.
  EXPECT_THAT(drain(*events), IsEmpty());

  // Longer than one argument may be: the program cannot even start.
  recorder("internal_update_sys_network_settings");
  // This is 262144 bytes, twice the 131072 that Linux allows for one argument with 4 KiB pages.
  // The start fails without a JSON report, hence InternalError.
  response = call(*e2e, "/agent/sys/updateNetworkSettings", "POST", std::string(256 * 1024, 'a'));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"success":false,"message":"InternalError"})");
  EXPECT_THAT(drain(*events), IsEmpty());
}

TEST_F(DockerHostAgentAPITest, SSHSettingsAnswerEveryOutcomeWithARecord) {
  const std::string state = host.Scratch() + "/ssh.state";
  // The script keeps its state in a file and prints it only when called without arguments. Since
  // --enable and --disable print nothing, the "enabled\n" in the reply to a post shows that the
  // adapter makes the change first and then calls the program again to read the state.
  host.AddProgram("internal_ssh_access_settings",
                  "case \"$1\" in\n"
                  "  --enable) echo enabled > '" +
                      state +
                      "' ;;\n"
                      "  --disable) echo disabled > '" +
                      state +
                      "' ;;\n"
                      "  '') cat '" +
                      state +
                      "' ;;\n"
                      "  *) exit 2 ;;\n"
                      "esac");
  struct Case {
    const char* method;
    std::string body;
    std::string reply;
  };
  // The order matters: the GET reads what the post before it stored. Actions match in any case and
  // extra members are ignored. An unknown action is refused by name, so "--enable; id" is not
  // taken for --enable. The space at the end of some messages is part of the reply.
  const Case cases[] = {
      {"post", R"({"action":"Enable"})", R"({"success":true,"message":"enabled\n"})"},
      {"GET", "", R"({"success":true,"message":"enabled\n"})"},
      {"POST", R"({"action":"DISABLE","extra":1})", R"({"success":true,"message":"disabled\n"})"},
      {"POST", R"({"action":"reboot"})", R"({"success":false,"message":"reboot is not a valid action "})"},
      {"POST", R"({"action":"--enable; id"})", R"({"success":false,"message":"--enable; id is not a valid action "})"},
      {"POST", "", R"({"success":false,"message":"payload is not proper json"})"},
      {"POST", R"({"action":true})", R"({"success":false,"message":"payload is not proper json"})"},
      {"put", R"({"action":"enable"})", R"({"success":false,"message":"put is not a valid method "})"},
  };
  auto e2e = external();
  for (const auto& c : cases) {
    const auto response = call(*e2e, "/agent/sys/sshSettings", c.method, c.body);
    EXPECT_EQ(response.status, 200) << c.method << " " << c.body;
    EXPECT_EQ(response.body, c.reply) << c.method << " " << c.body;
  }

  // This version succeeds with an argument and fails without one, so only reading the state goes
  // wrong.
  host.AddProgram("internal_ssh_access_settings", "[ -n \"$1\" ] || exit 1");
  EXPECT_EQ(call(*e2e, "/agent/sys/sshSettings", "get").body,
            R"({"success":false,"message":"Unable to fetch SSH status"})");
  // Now the change itself fails, and the answer names the action instead of the status.
  host.AddProgram("internal_ssh_access_settings", "exit 1");
  EXPECT_EQ(call(*e2e, "/agent/sys/sshSettings", "post", R"({"action":"enable"})").body,
            R"({"success":false,"message":"Error while enabling SSH"})");
  EXPECT_EQ(call(*e2e, "/agent/sys/sshSettings", "post", R"({"action":"disable"})").body,
            R"({"success":false,"message":"Error while disabling SSH"})");
}

TEST_F(DockerHostAgentAPITest, RestartPassesEachTextOfTheListAsOneArgument) {
  auto e2e = external();
  const std::string args = recorder("internal_restart_e2e_service");
  std::string list;
  // The text is escaped as a JSON string here, so that decoding the list gives back exactly
  // kAwkwardText.
  AppendJsonString(list, kAwkwardText);
  auto response = call(*e2e, "/agent/e2e/restart", "POST", "[\"--force now\"," + list + "]");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"success":true,"message":null})");
  // A list entry is not split at spaces: "--force now" stays one argument.
  EXPECT_THAT(RecordedArguments(args), ElementsAre("--force now", kAwkwardText));

  host.AddAnsweringProgram("internal_restart_e2e_service", "busy", 1);
  response = call(*e2e, "/agent/e2e/restart", "POST", "[\"a\"]");
  // On failure "message" holds the program's output in base64, "busy" becoming "YnVzeQ=="; on
  // success it is null.
  EXPECT_EQ(response.body, R"({"success":false,"message":"YnVzeQ=="})");
  const auto entries = logs();
  // The logged command is the one run on the host, with env and the full program path. The error
  // text after "err:" is left open.
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const LogEntry& e) {
    return e.level == "error" && e.msg.starts_with("Error while executing cmd env " + host.ProgramDir() +
                                                   "/internal_restart_e2e_service a, err:");
  }));
}

TEST_F(DockerHostAgentAPITest, ResetAndProcessStatusAnswerWithTheErrorText) {
  auto e2e = external();
  const std::string reset = recorder("internal_reset_e2e_cfg");
  auto response = call(*e2e, "/agent/e2e/resetConfig", "DELETE", "ignored");
  EXPECT_EQ(response.body, R"({"success":true,"message":null})");
  // The request body is not handed to the reset program, which runs without arguments.
  EXPECT_THAT(RecordedArguments(reset), IsEmpty());
  EXPECT_THAT(logs(), Contains(LogEntry{"info", "Reset E2E Config"}));

  host.AddAnsweringProgram("internal_monitor_sys_process", R"({"nginx":"up"})");
  response = call(*e2e, "/agent/sys/processStatus", "GET");
  // The program's JSON becomes an object inside the reply, not escaped text as in a post to
  // routes.
  EXPECT_EQ(response.body, R"({"success":true,"message":{"nginx":"up"}})");

  for (const char* program : {"internal_reset_e2e_cfg", "internal_monitor_sys_process"})
    host.AddAnsweringProgram(program, R"({"error":{"message":"x"}})", 5);
  for (const char* path : {"/agent/e2e/resetConfig", "/agent/sys/processStatus"}) {
    response = call(*e2e, path, "POST");
    EXPECT_EQ(response.status, 200) << path;
    // The wording is left open; as_string requires the message to be a text, and it must not be
    // empty.
    const auto reply = boost::json::parse(response.body).as_object();
    EXPECT_EQ(reply.at("success"), false) << path;
    EXPECT_FALSE(reply.at("message").as_string().empty()) << path;
  }
}

TEST_F(DockerHostAgentAPITest, AHostThatCannotBeReachedAnswersEveryResourceWithoutStopping) {
  auto settings = host.Settings();
  // No key exists under this name, so the SSH login cannot succeed. The factory below holds
  // settings by reference, which works because settings is declared before e2e and so outlives it.
  settings.sshKeyFile = host.Scratch() + "/missing.key";
  E2E e2e(api.URL(), "https://mgmt.example.test", {}, std::make_shared<DeploymentSystem>("external", host.FactsFile()),
          settings);
  e2e.SetDockerHostFactory([&] { return system::NewDockerHost(settings, host.FactsFile()); });
  static_cast<void>(http::testing::RunFor(io, e2e.Init(ctx)));
  // The replies keep the form they have when a program fails: 400 for a read of the routes,
  // "success" false for the others.
  EXPECT_EQ(call(e2e, "/agent/sys/routes", "get").status, 400);
  EXPECT_EQ(call(e2e, "/agent/sys/routes", "post", "{}").body, R"({"success":false,"message":"InternalError"})");
  EXPECT_EQ(call(e2e, "/agent/e2e/resetConfig", "post").body,
            R"({"success":false,"message":"Internal Error: Please contact Vantrel Support"})");
  EXPECT_EQ(call(e2e, "/agent/sys/sshSettings", "get").body,
            R"({"success":false,"message":"Unable to fetch SSH status"})");
}

}  // namespace
}  // namespace dravik::e2e::testing

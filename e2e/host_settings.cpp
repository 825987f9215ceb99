// The docker host's own settings (routes, network, NTP, SSH access), read
// and changed through the host's tooling.
#include <boost/algorithm/string/case_conv.hpp>

#include "common/json_text.hpp"
#include "e2e/base64.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/host_command.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

constexpr std::string_view kRouteSettings = "internal_sys_route_settings";
constexpr std::string_view kNetworkSettings = "internal_update_sys_network_settings";
constexpr std::string_view kNTPSettings = "internal_ntp_settings";
constexpr std::string_view kSSHSettings = "internal_ssh_access_settings";

// Methods and actions are compared in lower case, so "GET" and "get" select the same branch.
std::string lower(std::string text) { return boost::algorithm::to_lower_copy(text); }

// {"action": text}
Expected<std::string> decodeSSHAction(std::string_view body) {
  auto parsed = ParseControllerJSON(body);
  if (!parsed) return parsed.error();
  std::string action;
  // A null body counts as an empty action, not as malformed JSON. handleSSHSettings then refuses
  // it as an invalid action, since it is neither "enable" nor "disable".
  if (parsed->is_null()) return action;
  if (!parsed->is_object()) return Error("the payload is not a JSON object");
  if (auto read = ReadMember(parsed->get_object(), "action", action); !read) return read.error();
  return action;
}

// The request body is handed on as one argument of its own.
std::vector<std::string> withArgument(std::vector<std::string> command, std::string argument) {
  // The command is taken by value, so a caller's own list stays without the argument and can be
  // run again, as handleSSHSettings does to read the status.
  command.push_back(std::move(argument));
  return command;
}

}  // namespace

Expected<void> E2E::requireExternal() const {
  if (system_->GetDeployment() == "external") return {};
  return Error(std::string(kExternalOnly));
}

// The two methods report failure differently. A failed get returns the Error itself, and a
// successful one the program's raw output; a post returns an encoded answer in both cases, with
// "success" false when the program failed. Other methods run nothing.
boost::asio::awaitable<Expected<std::string>> E2E::handleRoutes(std::string method, std::string body) {
  if (auto external = requireExternal(); !external) co_return external.error();
  const auto command = DockerHostProgram(hostPrograms_, kRouteSettings);
  const std::string verb = lower(method);
  if (verb == "get") {
    auto ran = co_await execDockerHostCmd(command);
    if (ran.error) co_return *ran.error;
    co_return std::move(ran.output);
  }
  if (verb == "post")
    co_return EncodeAPIResponse(co_await execDockerHostCommandParseResp(withArgument(command, std::move(body))));
  Error unsupported = Errorf("method {} not supported", method);
  log().Errorf("{}", unsupported);
  co_return unsupported;
}

boost::asio::awaitable<Expected<std::string>> E2E::handleUpdateNetworkSettings(std::string, std::string body) {
  if (auto external = requireExternal(); !external) co_return external.error();
  // The body is copied here, not moved, because the notification below still needs it after the
  // program has run.
  auto command = withArgument(DockerHostProgram(hostPrograms_, kNetworkSettings), body);
  const auto response = co_await execDockerHostCommandParseResp(std::move(command));
  // Only a change that the host accepted is announced. The notification is pushed before the
  // answer is returned, and a failed run yields the answer alone.
  if (response.success) {
    std::string data;
    // A notification's data is written into its record as raw JSON, so the encoded body has to be
    // made a quoted JSON string first.
    AppendJsonString(data, Base64Encode(body));
    co_await pushSystemNotification("SYSTEM_NETWORK_UPDATE", std::move(data));
  }
  co_return EncodeAPIResponse(response);
}

boost::asio::awaitable<Expected<std::string>> E2E::handleNTPSettings(std::string method, std::string body) {
  if (auto external = requireExternal(); !external) co_return external.error();
  const auto command = DockerHostProgram(hostPrograms_, kNTPSettings);
  const std::string verb = lower(method);
  if (verb == "get") {
    auto ran = co_await execDockerHostCmd(command);
    // The caller gets this fixed text instead of the underlying error, which handleRoutes passes
    // on as it is.
    if (ran.error) co_return Error("Unable to fetch NTP status");
    co_return std::move(ran.output);
  }
  if (verb == "post")
    co_return EncodeAPIResponse(co_await execDockerHostCommandParseResp(withArgument(command, std::move(body))));
  co_return Error("Not a valid method");
}

// Each outcome, bad input included, is returned as an encoded answer and not as an Error. There is
// no deployment check up front: without a docker host channel, execDockerHostCmd reports the
// failure and it is answered like a failed program. A post runs the program twice, first to change
// the setting and then to read the status back.
boost::asio::awaitable<Expected<std::string>> E2E::handleSSHSettings(std::string method, std::string body) {
  const auto command = DockerHostProgram(hostPrograms_, kSSHSettings);
  const std::string verb = lower(method);
  if (verb != "get" && verb != "post")
    co_return EncodeAPIResponse({false, boost::json::string(method + " is not a valid method ")});
  if (verb == "post") {
    auto action = decodeSSHAction(body);
    if (!action) co_return EncodeAPIResponse({false, "payload is not proper json"});
    // Past this check the argument can only be "--enable" or "--disable", so no other text from
    // the body reaches the command. "Enable" is accepted and becomes "--enable", while a refusal
    // quotes the action as it was sent.
    const std::string wanted = lower(*action);
    if (wanted != "enable" && wanted != "disable")
      co_return EncodeAPIResponse({false, boost::json::string(*action + " is not a valid action ")});
    auto ran = co_await execDockerHostCmd(withArgument(command, "--" + wanted));
    if (ran.error)
      co_return EncodeAPIResponse(
          {false, wanted == "enable" ? "Error while enabling SSH" : "Error while disabling SSH"});
  }
  // Reached by a get directly and by a post after its change succeeded. The command has no
  // argument here, and its output becomes the message. After a post, a failure at this point
  // concerns only the reading of the status.
  auto status = co_await execDockerHostCmd(command);
  if (status.error) co_return EncodeAPIResponse({false, "Unable to fetch SSH status"});
  co_return EncodeAPIResponse({true, boost::json::string(status.output)});
}

}  // namespace dravik::e2e

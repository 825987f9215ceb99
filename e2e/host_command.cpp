/*
 * Builds the command lists for the host's maintenance programs, runs them on the docker host and
 * turns the outcome into an API answer. A command travels as separate words from the builder
 * functions to ExecCmd. execDockerHostCommandParseResp awaits execDockerHostCmd, reads a failed
 * program's output with DecodeHostErrorMessage and fills the record that EncodeAPIResponse writes
 * as JSON.
 */
#include "e2e/host_command.hpp"

#include "common/json_text.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

// Exactly one slash is added when the directory lacks one: "tools" and "tools/" both give
// "tools/x" for program "x". An empty directory gives "/x", a path in the root and not a relative
// one.
std::string joinPath(const std::string& dir, std::string_view program) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += program;
  return path;
}

}  // namespace

std::vector<std::string> DockerHostProgram(const system::hostProgramsSettings& settings, std::string_view program) {
  std::vector<std::string> command;
  // An empty prefix has to be skipped, or an empty word would stand where the program's name
  // belongs.
  if (!settings.privilegePrefix.empty()) command.push_back(settings.privilegePrefix);
  command.push_back(joinPath(settings.dockerHostProgramDir, program));
  return command;
}

std::vector<std::string> OnboardProgram(const system::hostProgramsSettings& settings, std::string_view program) {
  return {joinPath(settings.onboardProgramDir, program)};
}

std::vector<std::string> PrivilegedOnboardProgram(const system::hostProgramsSettings& settings,
                                                  std::string_view program) {
  std::vector<std::string> command;
  if (!settings.privilegePrefix.empty()) command.push_back(settings.privilegePrefix);
  command.push_back(joinPath(settings.onboardProgramDir, program));
  return command;
}

std::string CommandLine(const std::vector<std::string>& command) {
  std::string line;
  for (const auto& word : command) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

std::string EncodeAPIResponse(const apiResponseStruct& response) {
  std::string out = response.success ? R"({"success":true,"message":)" : R"({"success":false,"message":)";
  // Messages are texts, decoded host output or null: never a number JSON
  // cannot hold, so writing them cannot fail.
  if (!AppendJson(out, response.message)) out += "null";
  out += '}';
  return out;
}

Expected<std::string> DecodeHostErrorMessage(std::string_view output) {
  auto parsed = ParseControllerJSON(output);
  if (!parsed) return parsed.error();
  // A bare null is refused here too, whereas a missing "error" member only leaves the message
  // empty.
  if (!parsed->is_object()) return Error("the error report is not a JSON object");
  auto error = ObjectMember(parsed->get_object(), "error");
  if (!error) return error.error();
  std::string message;
  if (*error) {
    if (auto read = ReadMember(**error, "message", message); !read) return read.error();
  }
  return message;
}

boost::asio::awaitable<CmdOutput> E2E::execDockerHostCmd(std::vector<std::string> command) {
  // Only the external deployment builds the channel.
  if (!dockerHost_) co_return CmdOutput{"", Error(std::string(kExternalOnly))};
  co_return co_await dockerHost_->ExecCmd(std::move(command));
}

// On success the output becomes the message unchanged, even if it is itself JSON. On failure the
// text comes from the program's output, not from ran.error; output that cannot be decoded is
// logged and answered as "InternalError".
boost::asio::awaitable<apiResponseStruct> E2E::execDockerHostCommandParseResp(std::vector<std::string> command) {
  auto ran = co_await execDockerHostCmd(std::move(command));
  if (!ran.error) co_return apiResponseStruct{true, boost::json::string(ran.output)};
  auto message = DecodeHostErrorMessage(ran.output);
  if (!message) {
    log().Errorf("Error while parsing error response, {}: {}", ran.output, message.error());
    co_return apiResponseStruct{false, "InternalError"};
  }
  co_return apiResponseStruct{false, boost::json::string(*message)};
}

}  // namespace dravik::e2e

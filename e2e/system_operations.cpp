// System operations that answer at once: further operations passed on to the
// host's tooling, and the status files that restores and package upgrades
// leave in the working directory.
#include <boost/json/serialize.hpp>

#include "common/small_file.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/host_command.hpp"
#include "e2e/log.hpp"
#include "e2e/request_file_name.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

constexpr std::string_view kSysOperations = "internal_sys_operations";
// Status files are a few lines the host programs write.
constexpr std::size_t kMaxStatusFileSize = 1024 * 1024;

// The operations the onboard tooling carries out.
bool onboardOperation(const boost::json::value& cmdKey) {
  // The kind is tested first because get_string requires a string. The match is exact, so a
  // different case or a surrounding space is refused.
  return cmdKey.is_string() &&
         (cmdKey.get_string() == "backupFtpSettings" || cmdKey.get_string() == "scheduledBackupOperations");
}

// A text as it is, any other value as JSON.
std::string commandKeyText(const boost::json::value& cmdKey) {
  return cmdKey.is_string() ? std::string(cmdKey.get_string()) : boost::json::serialize(cmdKey);
}

}  // namespace

// Every deployment other than "onboard" gets the Docker host's directory. getSysOpStatus looks for
// status files here.
std::string E2E::sysOpWorkDir() const {
  return system_->GetDeployment() == "onboard" ? hostPrograms_.onboardWorkDir : hostPrograms_.dockerHostWorkDir;
}

boost::asio::awaitable<Expected<std::string>> E2E::sysOperationResource(std::string, std::string body) {
  co_return EncodeAPIResponse(co_await handleSysOperation(std::move(body)));
}

boost::asio::awaitable<Expected<std::string>> E2E::sysOpStatusResource(std::string, std::string body) {
  co_return EncodeAPIResponse(getSysOpStatus(body));
}

// Runs one operation and turns its output into the response. Onboard, the payload is checked here
// and only two operations pass; elsewhere the body goes to the Docker host's program unread. Both
// routes leave their result in `output`, so the checks after the branches serve both, and every
// failure comes back as a response whose first field is false.
boost::asio::awaitable<apiResponseStruct> E2E::handleSysOperation(std::string body) {
  Expected<std::string> output = std::string();
  if (system_->GetDeployment() == "onboard") {
    auto parsed = ParseControllerJSON(body);
    // A null payload is let through here, then refused below as an unsupported command because it
    // has no "cmdKey".
    if (parsed && !parsed->is_null() && !parsed->is_object()) parsed = Error("the payload is not a JSON object");
    if (!parsed) {
      log().Errorf("Error decoding payload {}", parsed.error());
      co_return apiResponseStruct{false, "Error while decoding payload"};
    }
    // A missing key gives a null pointer and is logged as <nil>, while a key holding a JSON null
    // is logged as null. Both are refused.
    const auto* cmdKey = parsed->is_object() ? parsed->get_object().if_contains("cmdKey") : nullptr;
    if (!cmdKey || !onboardOperation(*cmdKey)) {
      log().Errorf("Not supported command {}", cmdKey ? commandKeyText(*cmdKey) : std::string("<nil>"));
      co_return apiResponseStruct{false, "Operation allowed only for external deployment"};
    }
    auto command = PrivilegedOnboardProgram(hostPrograms_, kSysOperations);
    // The program gets the body exactly as received, not the parsed value written out again. It is
    // a single argument and no shell reads it, so it needs no quoting.
    command.push_back(body);
    log().Debugf("SysOpsCommand is[{}]", CommandLine(command));
    output = co_await system_->ExecCommand(std::move(command), hostCommandTiming_.limit);
  } else {
    auto command = DockerHostProgram(hostPrograms_, kSysOperations);
    command.push_back(body);
    auto ran = co_await execDockerHostCmd(std::move(command));
    if (ran.error) {
      output = *ran.error;
    } else {
      output = std::move(ran.output);
    }
  }
  // The order matters: the output exists only if the command succeeded, and its kind can be asked
  // only once it has parsed. A JSON null is refused too, since the caller is promised an object.
  if (!output) co_return apiResponseStruct{false, boost::json::string(output.error().Message())};
  auto answer = ParseControllerJSON(*output);
  if (!answer) co_return apiResponseStruct{false, boost::json::string(answer.error().Message())};
  if (!answer->is_object()) co_return apiResponseStruct{false, "the answer is not a JSON object"};
  co_return apiResponseStruct{true, std::move(*answer)};
}

// Reads the status file named in the request from the working directory. A null body leaves the
// name empty and so is answered as a missing filename, not as invalid JSON.
apiResponseStruct E2E::getSysOpStatus(std::string_view body) const {
  auto parsed = ParseControllerJSON(body);
  std::string filename;
  Expected<void> decoded = parsed ? Expected<void>() : Expected<void>(parsed.error());
  if (parsed && !parsed->is_null()) {
    decoded = parsed->is_object() ? ReadMember(parsed->get_object(), "filename", filename)
                                  : Expected<void>(Error("the request is not a JSON object"));
  }
  if (!decoded) {
    log().Errorf("{}", decoded.error());
    return {false, "Invalid json"};
  }
  if (filename.empty()) return {false, "Filename missing to read status"};
  // The name goes through RequestFileBaseName before it is joined to the directory. If that fails,
  // no file is opened and its error becomes the response.
  auto base = RequestFileBaseName(filename);
  // The working directory is writable by others ("/tmp" onboard).
  auto status = base ? ReadSmallRegularFile(sysOpWorkDir() + "/" + *base, kMaxStatusFileSize)
                     : Expected<std::string>(base.error());
  if (!status) {
    log().Errorf("Cannot read status: {}", status.error());
    return {false, boost::json::string(status.error().Message())};
  }
  // The file's content is returned as one JSON string, even if it happens to hold JSON itself.
  return {true, boost::json::string(*status)};
}

}  // namespace dravik::e2e

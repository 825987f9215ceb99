// The controller as a service of the host: restarting it, resetting its
// configuration, and the status of the host's processes.
#include "e2e/base64.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/host_command.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

constexpr std::string_view kRestartService = "internal_restart_e2e_service";
constexpr std::string_view kResetConfig = "internal_reset_e2e_cfg";
constexpr std::string_view kMonitorProcesses = "internal_monitor_sys_process";
constexpr std::string_view kControllerService = "e2e_controller";

}  // namespace

boost::asio::awaitable<apiResponseStruct> E2E::handleRestartCtlr(std::vector<std::string> list) {
  log().Warnf("Restarting E2E controller");
  if (system_->GetDeployment() == "onboard") {
    std::vector<std::string> command{hostPrograms_.serviceControl, "restart", std::string(kControllerService)};
    auto ran = co_await system_->ExecCommand(std::move(command), hostCommandTiming_.limit);
    if (!ran) {
      log().Errorf("{}", ran.error());
      co_return apiResponseStruct{false, "Failed to restart controller"};
    }
    co_return apiResponseStruct{true, nullptr};
  }
  auto command = DockerHostProgram(hostPrograms_, kRestartService);
  for (auto& item : list) command.push_back(std::move(item));
  const std::string line = CommandLine(command);
  auto ran = co_await execDockerHostCmd(std::move(command));
  if (ran.error) {
    log().Errorf("Error while executing cmd {}, err:{}", line, *ran.error);
    co_return apiResponseStruct{false, boost::json::string(Base64Encode(ran.output))};
  }
  co_return apiResponseStruct{true, nullptr};
}

boost::asio::awaitable<Expected<std::string>> E2E::handleResetCtlrConfig(std::string, std::string) {
  log().Infof("Reset E2E Config");
  auto ran = co_await execDockerHostCmd(DockerHostProgram(hostPrograms_, kResetConfig));
  if (ran.error) co_return EncodeAPIResponse({false, boost::json::string(ran.error->Message())});
  co_return EncodeAPIResponse({true, nullptr});
}

boost::asio::awaitable<Expected<std::string>> E2E::handleProcessStatus(std::string, std::string) {
  std::string output;
  if (system_->GetDeployment() == "onboard") {
    auto ran =
        co_await system_->ExecCommand(OnboardProgram(hostPrograms_, kMonitorProcesses), hostCommandTiming_.limit);
    if (!ran) {
      log().Errorf("{}", ran.error());
      co_return EncodeAPIResponse({false, "Error while fetching process stats"});
    }
    output = std::move(*ran);
  } else {
    auto ran = co_await execDockerHostCmd(DockerHostProgram(hostPrograms_, kMonitorProcesses));
    if (ran.error) co_return EncodeAPIResponse({false, boost::json::string(ran.error->Message())});
    output = std::move(ran.output);
  }
  auto parsed = ParseControllerJSON(output);
  if (parsed && !parsed->is_object()) parsed = Error("the process status is not a JSON object");
  if (!parsed) co_return EncodeAPIResponse({false, boost::json::string(parsed.error().Message())});
  co_return EncodeAPIResponse({true, std::move(*parsed)});
}

}  // namespace dravik::e2e

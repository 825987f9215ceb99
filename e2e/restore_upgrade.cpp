// Restores and package upgrades: the file the server hands out is fetched
// into the working directory and given to the host's tooling, which leaves a
// status file there for the server to read later.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/unix_time.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/host_command.hpp"
#include "e2e/log.hpp"
#include "e2e/request_file_name.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

constexpr int kPackageUpgrade = 95;
constexpr int kRestore = 96;
// Fixed for every onboard restore, unlike the names from runName, which carry the time of the run.
constexpr std::string_view kRestoreLog = "Dravik_restore_e2e_config.log";

struct sysOpRequestStruct {
  std::string FileName;
  std::string URL;
  // Read only for kRestore: true ends the operation once the file is downloaded. An upgrade
  // ignores it.
  bool SkipRestore = false;
};

// A body of JSON null decodes to an empty request rather than an error; downloadAndPerformSysOp
// then refuses it for its empty FileName and URL.
Expected<sysOpRequestStruct> decodeSysOpRequest(std::string_view body) {
  auto parsed = ParseControllerJSON(body);
  if (!parsed) return parsed.error();
  sysOpRequestStruct request;
  if (parsed->is_null()) return request;
  if (!parsed->is_object()) return Error("the request is not a JSON object");
  const auto& object = parsed->get_object();
  std::optional<bool> skip;
  if (auto read = ReadMember(object, "filename", request.FileName); !read) return read.error();
  if (auto read = ReadMember(object, "url", request.URL); !read) return read.error();
  if (auto read = ReadMember(object, "skipRestore", skip); !read) return read.error();
  request.SkipRestore = skip.value_or(false);
  return request;
}

// "<name before .tar.gz>-<kind>-<seconds>": the status file the host's
// tooling writes for this run.
std::string runName(const std::string& base, std::string_view kind) {
  // Without ".tar.gz" find gives npos and substr keeps the whole base. "cfg.tar.gz" with kind
  // "restore" at second 1700000000 becomes "cfg-restore-1700000000".
  return fmt::format("{}-{}-{}", base.substr(0, base.find(".tar.gz")), kind, UnixSeconds());
}

// The onboard restore, to its end: it holds only what it uses, so that it
// may outlive the adapter of the session that started it.
boost::asio::awaitable<void> restoreOnboard(std::shared_ptr<systemInterface> system, std::vector<std::string> command,
                                            std::chrono::seconds limit, std::shared_ptr<EventSlot> events) {
  auto ran = co_await system->ExecCommand(std::move(command), limit);
  if (!ran) log().Errorf("Failed to restore e2e config: {}", ran.error());
  // The request was answered when this coroutine was spawned, so the outcome, good or bad, can
  // reach the server only as this event.
  const auto data = ran ? restoreStatusEventData{true, "Successfully restored e2e config, controller will reboot."}
                        : restoreStatusEventData{false, "Failed to restore e2e config"};
  co_await PushSystemNotification(std::move(events), "RESTORE_STATUS", EncodeRestoreStatusEventData(data));
}

}  // namespace

// The first argument is ignored. A failed operation still yields an encoded reply, one that starts
// from false and carries the reason.
boost::asio::awaitable<Expected<std::string>> E2E::restoreRequestResource(std::string, std::string body) {
  co_return EncodeAPIResponse(co_await downloadAndPerformSysOp(std::move(body), kRestore));
}

boost::asio::awaitable<Expected<std::string>> E2E::upgradeRequestResource(std::string, std::string body) {
  co_return EncodeAPIResponse(co_await downloadAndPerformSysOp(std::move(body), kPackageUpgrade));
}

// Checks the request, downloads the file, then picks the host command by operation. The download
// comes first because each command is given the file's base name as an argument.
boost::asio::awaitable<apiResponseStruct> E2E::downloadAndPerformSysOp(std::string body, int operation) {
  auto request = decodeSysOpRequest(body);
  if (!request) {
    log().Errorf("{}", request.error());
    co_return apiResponseStruct{false, "Invalid json"};
  }
  if (request->FileName.empty() || request->URL.empty())
    co_return apiResponseStruct{
        // Doubled braces print as single ones: FileName "a" with no URL reads "&{FileName:a URL:
        // SkipRestore:false}".
        false, boost::json::string(fmt::format(
                   "filename/url is not present in the request payload &{{FileName:{} URL:{} SkipRestore:{}}}",
                   request->FileName, request->URL, request->SkipRestore))};
  // From here on only the base name is used, both in the download path and as a command argument,
  // so directories in the request have no effect.
  auto base = RequestFileBaseName(request->FileName);
  if (!base) {
    log().Errorf("{}", base.error());
    co_return apiResponseStruct{false, boost::json::string(base.error().Message())};
  }

  // Starts as an error so that a null qzsServer_ takes the same failure path as a download that
  // went wrong.
  Expected<void> downloaded = Error("no file transfer service");
  if (qzsServer_) downloaded = co_await qzsServer_->DownloadFile(ctx_, sysOpWorkDir() + "/" + *base, request->URL);
  if (!downloaded) {
    log().Errorf("Error while downloading the file Error:{}", downloaded.error());
    co_return apiResponseStruct{false, "Error while downloading the package"};
  }

  std::vector<std::string> command;
  std::string name;
  if (operation == kPackageUpgrade) {
    name = runName(*base, "package");
    command = DockerHostProgram(hostPrograms_, "internal_upgrade_sys_package");
  } else if (operation == kRestore) {
    if (request->SkipRestore) co_return apiResponseStruct{true, "Downloaded successfully"};
    if (system_->GetDeployment() == "onboard") {
      command = PrivilegedOnboardProgram(hostPrograms_, "internal_restore_sys_config");
      command.push_back(*base);
      command.push_back(std::string(kRestoreLog));
      // Spawned rather than awaited: the reply below names the log while the restore may still be
      // running. The coroutine gets its own command and shared pointers, so it doesn't depend on
      // this frame.
      ctx_->Spawn(restoreOnboard(system_, std::move(command), hostCommandTiming_.limit, eventChannel_),
                  [](std::exception_ptr) {});
      co_return apiResponseStruct{true, boost::json::string(kRestoreLog)};
    }
    name = runName(*base, "restore");
    command = DockerHostProgram(hostPrograms_, "internal_restore_sys_config");
  } else {
    co_return apiResponseStruct{false, boost::json::string(fmt::format("Operation {} not supported", operation))};
  }
  // The argument order matches the onboard call: the downloaded file first, then the name for the
  // status file.
  command.push_back(*base);
  command.push_back(name);
  // Unlike the onboard restore, this waits for the command, so its error can go into the reply; on
  // success the reply carries the status file's name.
  auto ran = co_await execDockerHostCmd(std::move(command));
  if (ran.error) co_return apiResponseStruct{false, boost::json::string(ran.error->Message())};
  co_return apiResponseStruct{true, boost::json::string(name)};
}

}  // namespace dravik::e2e

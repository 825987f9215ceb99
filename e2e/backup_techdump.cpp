// Configuration backups and host tech dumps: the host's tooling produces a
// file in the working directory, and a background task uploads it to the
// server's URL, removes it and reports the outcome in one notification.
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/host_command.hpp"
#include "e2e/log.hpp"
#include "e2e/sys_cmd_answer.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

// These two values only choose the host program in performSysOpAndUpload.
constexpr int kBackup = 93;
constexpr int kTechDump = 94;

struct sysOpUploadRequest {
  std::string URL;
  std::string FileName;
  std::string ContentType;
  std::string Operation;
};

// Members that are absent or null stay empty, and a null body gives a request with every field
// empty. That still counts as decoded here; performSysOpAndUpload then refuses it for the missing
// URL and file name.
Expected<sysOpUploadRequest> decodeUploadRequest(std::string_view body) {
  auto parsed = ParseControllerJSON(body);
  if (!parsed) return parsed.error();
  sysOpUploadRequest request;
  if (parsed->is_null()) return request;
  if (!parsed->is_object()) return Error("the request is not a JSON object");
  const auto& object = parsed->get_object();
  if (auto read = ReadMember(object, "url", request.URL); !read) return read.error();
  if (auto read = ReadMember(object, "filename", request.FileName); !read) return read.error();
  if (auto read = ReadMember(object, "contentType", request.ContentType); !read) return read.error();
  if (auto read = ReadMember(object, "operation", request.Operation); !read) return read.error();
  return request;
}

// Everything the background task uses, so that it may outlive the adapter of
// the session that started it.
struct sysOpUploadTask {
  sysOpUploadRequest request;
  // Built before the task starts, since it depends on the adapter's hostPrograms_.
  std::vector<std::string> command;
  std::string workDir;
  bool onboard = false;
  std::chrono::seconds limit{};
  std::shared_ptr<systemInterface> system;
  // May be null; runHostProgram then reports an error instead of running anything.
  std::shared_ptr<dockerHostInterface> dockerHost;
  // May be null; the upload then counts as failed.
  std::shared_ptr<QzsServerInterface> server;
  Context::Ptr ctx;
  std::shared_ptr<EventSlot> events;
};

// Onboard, a failed run carries an empty output beside its error. The time limit is passed on for
// the onboard call only.
boost::asio::awaitable<CmdOutput> runHostProgram(const sysOpUploadTask& task) {
  if (task.onboard) {
    auto ran = co_await task.system->ExecCommand(task.command, task.limit);
    if (!ran) co_return CmdOutput{"", ran.error()};
    co_return CmdOutput{std::move(*ran), std::nullopt};
  }
  if (!task.dockerHost) co_return CmdOutput{"", Error(std::string(kExternalOnly))};
  co_return co_await task.dockerHost->ExecCmd(task.command);
}

void removeUploaded(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    log().Infof("Successfully deleted file {}", path);
  } else {
    log().Warnf("Could not delete file {}err {}", path, ErrnoText(errno));
  }
}

// Runs the program and uploads what it produced; the outcome goes in `data`.
boost::asio::awaitable<void> produceAndUpload(const sysOpUploadTask& task, uploadEventData& data) {
  // The output is parsed even when the run failed, because the program may have printed a message
  // that says more than the run's own error. The checks below go from the run's error to
  // undecodable output to a non-zero status, and each returns with Success still false.
  const auto ran = co_await runHostProgram(task);
  log().Debugf("{}: {}", CommandLine(task.command), ran.output);
  const auto answer = parseSysCmdStdout(ran.output);
  if (ran.error) {
    data.Message = answer.decoded ? answer.message.msg : ran.error->Message();
    co_return;
  }
  if (!answer.decoded) {
    data.Message = answer.decoded.error().Message();
    co_return;
  }
  if (answer.message.status != 0) {
    data.Message = answer.message.msg;
    co_return;
  }
  // Onboard programs name the file by its full path; on the docker host by
  // its name in the shared directory.
  const auto named = task.onboard ? answer.message.filename : task.workDir + "/" + answer.message.filename;
  // The name comes from the program's output, so it has to pass this check before the file is
  // uploaded or deleted. Off the onboard deployment, a work directory "/w" and a name "a.tgz" are
  // checked as "/w/a.tgz".
  const auto file = ProducedFileInWorkDir(task.workDir, named);
  if (!file) {
    log().Errorf("Not uploading what the host program produced: {}", file.error());
    data.Message = file.error().Message();
    co_return;
  }
  // Starting from an error lets a missing server take the same path as a failed upload, so the
  // file is still removed below.
  Expected<void> uploaded = Error("no file transfer service");
  if (task.server)
    uploaded = co_await task.server->UploadFile(task.ctx, task.request.URL, *file, task.request.ContentType);
  if (uploaded) {
    data.Success = true;
    // The notification carries the name the requester asked for, not the name of the file on disk.
    data.Filename = task.request.FileName;
  } else {
    data.Message = uploaded.error().Message();
  }
  // Reached whether or not the upload worked, so a failed upload isn't retried from this file. A
  // failed removal is only logged and leaves the reported outcome as it is.
  removeUploaded(*file);
}

// Takes the task by value so that it lives in this coroutine's frame; the coroutines awaited below
// hold references to it across their suspensions.
boost::asio::awaitable<void> runSysOpUpload(sysOpUploadTask task) {
  // Begins as a failure, so produceAndUpload can return early after setting just the message.
  uploadEventData data{task.request.Operation, "", false, ""};
  co_await produceAndUpload(task, data);
  co_await PushSystemNotification(task.events, "FILE_UPLOAD", EncodeUploadEventData(data));
}

}  // namespace

// The reply says only whether the work was started. A refusal is encoded into it as well, rather
// than returned as an error; the result of the upload follows in the notification.
boost::asio::awaitable<Expected<std::string>> E2E::backupResource(std::string, std::string body) {
  co_return EncodeAPIResponse(performSysOpAndUpload(body, kBackup));
}

boost::asio::awaitable<Expected<std::string>> E2E::techdumpResource(std::string, std::string body) {
  co_return EncodeAPIResponse(performSysOpAndUpload(body, kTechDump));
}

// Checks the request and starts the background task without waiting for it. `body` is only a view,
// but the decoded request owns its strings, so nothing in the task points into it.
apiResponseStruct E2E::performSysOpAndUpload(std::string_view body, int operation) {
  const bool onboard = system_->GetDeployment() == "onboard";
  std::vector<std::string> command;
  if (operation == kBackup) {
    command = onboard ? PrivilegedOnboardProgram(hostPrograms_, "internal_backup_sys_config")
                      : DockerHostProgram(hostPrograms_, "internal_backup_sys_config");
  } else if (operation == kTechDump) {
    // There is no onboard variant here: the resource table marks the tech dump as external only
    // and refuses it onboard before this method is called.
    command = DockerHostProgram(hostPrograms_, "internal_download_sys_techdump");
  } else {
    return {false, "Unsupported operation"};
  }
  auto request = decodeUploadRequest(body);
  if (!request) {
    log().Errorf("{}", request.error());
    return {false, "Invalid json"};
  }
  // The content type and the operation may stay empty; only these two are required.
  if (request->URL.empty() || request->FileName.empty()) return {false, "filename/url is not present"};

  // The values must follow the order of sysOpUploadTask's members. The shared pointers are copied,
  // which keeps the services alive for as long as the task runs.
  sysOpUploadTask task{
      std::move(*request), std::move(command), sysOpWorkDir(), onboard,      hostCommandTiming_.limit, system_,
      dockerHost_,         qzsServer_,         ctx_,           eventChannel_};
  ctx_->Spawn(runSysOpUpload(std::move(task)), [](std::exception_ptr) {});
  log().Infof("System Backup/Techdump operation is initiated");
  return {true, "Initiated successfully"};
}

}  // namespace dravik::e2e

/*
 * Runs commands on the docker host by turning each into a job for the worker pool and awaiting its
 * end there, since both the key load and the SSH calls block. Init has to store a key before
 * ExecCmd does any work: it fills the address and the login key, which later commands only read. A
 * job's result is touched only once the pool reports it finished; the other ends become error
 * texts.
 */
#include "system/ssh.hpp"

#include <utility>

#include "logging/logger.hpp"
#include "system/command_line.hpp"
#include "system/log.hpp"
#include "system/remote_command_line.hpp"
#include "system/ssh_remote_command.hpp"

namespace dravik::system {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kRefused = "Internal Error: Please contact Vantrel Support";
constexpr std::string_view kCancelled = "process cancelled";
constexpr std::string_view kClosed = "process abandoned: the docker host channel was closed";

// The key file is read and decoded on a worker: libssh blocks.
class keyLoad : public blockingJob {
 public:
  explicit keyLoad(std::string path) : path_(std::move(path)) {}
  void Run() override {
    auto text = readPrivateKeyFile(path_);
    if (!text) {
      log().Errorf("unable to read privateKey: {}", text.error());
      key = text.error();
      return;
    }
    key = parsePrivateKey(*text);
    if (!key) log().Errorf("unable to parse privateKey: {}", key.error());
  }
  void Abandon() override {}

  // Starts as an error, so a load that has not run cannot pass for a null key.
  Expected<sshPrivateKey> key = Error("not read");

 private:
  std::string path_;
};

// Only for a job that did not finish: a finished end would come out as the closed-channel text.
Error jobFailure(const Expected<jobEnd>& end) {
  if (!end) return end.error();
  return Error(std::string(*end == jobEnd::cancelled ? kCancelled : kClosed));
}

}  // namespace

DockerHost::DockerHost(hostProgramsSettings settings, std::filesystem::path systemInfoFile)
    : settings_(std::move(settings)), systemInfoFile_(std::move(systemInfoFile)), workers_(kDockerHostThreads) {}

asio::awaitable<Expected<void>> DockerHost::Init() {
  // Unreadable host facts do not fail Init: the address is left as it is and the key is still
  // loaded.
  if (auto info = readSystemInfo(systemInfoFile_); !info) {
    log().Errorf("{}", info.error());
  } else {
    const auto ip = info->dockerGwbridge.find("ip");
    if (ip != info->dockerGwbridge.end()) gwBridgeIP_ = ip->second;
    if (gwBridgeIP_.empty()) log().Warnf("Docker Gateway Bridge IP not found");
  }

  auto load = std::make_shared<keyLoad>(settings_.sshKeyFile);
  const auto end = co_await workers_.Run(load);
  Expected<sshPrivateKey> key = end && *end == jobEnd::finished ? std::move(load->key) : jobFailure(end);
  if (!key) {
    log().Errorf("Cannot read SSH Config for host system{}", key.error());
    co_return key.error();
  }
  gwBridgeSSHConfig_ = std::move(*key);
  co_return Expected<void>();
}

asio::awaitable<e2e::CmdOutput> DockerHost::ExecCmd(std::vector<std::string> command) {
  if (!gwBridgeSSHConfig_) co_return e2e::CmdOutput{"", Error(std::string(kRefused))};
  auto line = remoteCommandLine(command);
  if (!line) co_return e2e::CmdOutput{"", line.error()};

  // The target copies the settings and shares the key, so the job can outlive this object.
  sshTarget target{
      gwBridgeIP_,        settings_.sshPort, settings_.sshUser, settings_.knownHostsFile, settings_.sshConnectTimeout,
      *gwBridgeSSHConfig_};
  auto run = std::make_shared<remoteCommand>(std::move(target), std::move(*line), loggedCommandLine(command));
  // Nothing of this object is used after the wait: the channel may be gone
  // by then.
  const auto end = co_await workers_.Run(run);
  // After a cancel the worker may still be writing the outcome, so it is read just for a finished
  // job.
  if (!end || *end != jobEnd::finished) co_return e2e::CmdOutput{"", jobFailure(end)};
  co_return std::move(run->Outcome());
}

e2e::HostVersion DockerHost::GetHostVersion() const {
  // Both an unreadable file and facts without a version give a default HostVersion; only the first
  // is logged.
  const auto info = readSystemInfo(systemInfoFile_);
  if (!info) {
    log().Errorf("{}", info.error());
    return {};
  }
  if (!info->version) return {};
  return {info->version->ova, info->version->patch};
}

std::shared_ptr<e2e::dockerHostInterface> NewDockerHost(const hostProgramsSettings& settings,
                                                        std::filesystem::path systemInfoFile) {
  return std::make_shared<DockerHost>(settings, std::move(systemInfoFile));
}

}  // namespace dravik::system

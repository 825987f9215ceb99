// The controller adapter: the one object through which the agent reaches the
// E2E controller's API service.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/ctlr_interface.hpp"
#include "common/context.hpp"
#include "common/http/client.hpp"
#include "e2e/agent_api.hpp"
#include "e2e/constants.hpp"
#include "e2e/controller_call.hpp"
#include "e2e/docker_host_interface.hpp"
#include "e2e/events.hpp"
#include "e2e/host_command.hpp"
#include "e2e/identity.hpp"
#include "e2e/images.hpp"
#include "e2e/qzs_server_interface.hpp"
#include "e2e/stats.hpp"
#include "e2e/system_interface.hpp"
#include "e2e/techdump.hpp"
#include "e2e/topology.hpp"
#include "system/host_programs.hpp"

namespace dravik::config {
class Configuration;
}

namespace dravik::e2e {

// Where the agent's event queue is stored once the listener starts.
using EventSlot = std::atomic<std::shared_ptr<agent::EventQueue>>;

// Puts a system notification on the queue in `slot`, waiting while it is
// full; dropped with a warning while there is no queue. Holds only the slot,
// so a task may push after the adapter is gone.
boost::asio::awaitable<void> PushSystemNotification(std::shared_ptr<EventSlot> slot, std::string type,
                                                    std::string data);

// Builds the docker-host channel of the external deployment.
using DockerHostFactory = std::function<std::shared_ptr<dockerHostInterface>()>;

class E2E : public agent::ctlrInterface {
 public:
  // `hostPrograms` says where the host's programs are and how the docker
  // host is reached. `configuration` keeps the log level the management
  // server sets; it outlives the adapter.
  E2E(std::string apiServiceURL, std::string mgmtURL, std::map<std::string, std::string> nanoServiceURL,
      std::shared_ptr<systemInterface> system, system::hostProgramsSettings hostPrograms = {},
      config::Configuration* configuration = nullptr, std::shared_ptr<QzsServerInterface> qzsServer = nullptr);

  boost::asio::awaitable<Expected<void>> Init(Context::Ptr ctx) override;
  std::string Mode() const override;
  boost::asio::awaitable<std::string> Version() override;
  boost::asio::awaitable<boost::json::object> GetRegistrationOptions() override;
  boost::asio::awaitable<Expected<std::string>> GetTopology(std::string request) override;
  boost::asio::awaitable<Expected<std::vector<std::string>>> GetOnlineNodeMACList() override;
  boost::asio::awaitable<Expected<std::vector<std::string>>> Stats(qztypes::ReqMsgStructOnDemandStats request,
                                                                   std::vector<std::string> macs, std::int64_t startTs,
                                                                   std::int64_t endTs) override;
  boost::asio::awaitable<Expected<std::string>> GetSerialNo() override;
  boost::asio::awaitable<Expected<std::string>> GetMAC() override;
  boost::asio::awaitable<Expected<agent::MgmtAddress>> GetMgmtAddress() override;
  boost::asio::awaitable<Expected<void>> SetSystemTime(std::int64_t epoch) override;
  std::uint8_t GetMaxParallelTechdump() const override;
  boost::asio::awaitable<Expected<std::string>> GetNodeTechDump(Context::Ptr ctx, std::string mac) override;
  boost::asio::awaitable<Expected<std::string>> ExecRPC(std::string message) override;
  boost::asio::awaitable<void> EventStreamListener(Context::Ptr ctx, std::shared_ptr<agent::EventQueue> queue) override;

  // Replaces how Init builds the docker-host channel; call it before Init.
  void SetDockerHostFactory(DockerHostFactory factory) { dockerHostFactory_ = std::move(factory); }

  const std::string& APIServiceURL() const { return APIServiceURL_; }
  const std::string& StreamingAPIURL() const { return streamingAPIURL_; }

 private:
  friend class E2ETestAccess;

  // The base URL of an auxiliary service (external deployment only).
  Expected<std::string> getNanoServiceURL(const std::string& name) const;

  // The calling convention of the adapter. `path` names a controller API,
  // "/nano/<service>/..." or an agent resource under "/agent/"; the method
  // may come in any letter case. No error means status 200 and the body in
  // the response; an error means there is no body. Agent resources never fail
  // here: their status (200, 400 or 404) is in the response.
  boost::asio::awaitable<Expected<http::Response>> invokeAPI(std::string path, std::string method, std::string body);
  boost::asio::awaitable<Expected<http::Response>> invoke(std::string url, std::string method, std::string body);

  // Where invokeAPI sends a path: the URL of a controller service, or else
  // the path of an agent resource. Errors are logged here.
  struct apiRoute {
    std::string url;
    std::string agentPath;
  };
  Expected<apiRoute> routeAPI(std::string path) const;
  // A call to a routed URL whose answer goes to `sink` as it arrives (see
  // callControllerInto); the method may come in any letter case.
  boost::asio::awaitable<Expected<void>> transfer(std::string url, std::string method, std::string body,
                                                  http::ResponseSink& sink);
  // invokeAPI for an answer read as it arrives: a 200 answer goes to
  // `sink`. Returns the status (only an agent resource answers with another),
  // or the error of a controller call.
  boost::asio::awaitable<Expected<unsigned>> invokeAPIInto(std::string path, std::string method, std::string body,
                                                           http::ResponseSink& sink);

  // The agent's own resources, answered like an HTTP exchange.
  boost::asio::awaitable<http::Response> invokeAgentAPI(std::string path, std::string method, std::string body);

  // The resources' handlers (method as it came, request body); see
  // agentAPIHandler. Those that answer with a record answer every outcome of
  // the host program with one.
  boost::asio::awaitable<Expected<std::string>> handleRoutes(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> restartResource(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> handleLogLevel(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> handleSystemInfo(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> handleNTPSettings(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> handleSSHSettings(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> deviceImageSyncResource(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> handleResetCtlrConfig(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> handleProcessStatus(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> upgradeStatusResource(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> handleUpdateNetworkSettings(std::string method, std::string body);
  boost::asio::awaitable<apiResponseStruct> handleRestartCtlr(std::vector<std::string> list);
  // PUT of the log level: stores it, saves the configuration and applies it.
  Expected<std::string> handleUpdateLogURL(std::string_view body);
  // The error of a resource that the onboard deployment does not offer.
  Expected<void> requireExternal() const;

  // A command on the docker host; refused when there is no channel.
  boost::asio::awaitable<CmdOutput> execDockerHostCmd(std::vector<std::string> command);
  // The host program's output as the message, or the message of its error
  // report when it fails.
  boost::asio::awaitable<apiResponseStruct> execDockerHostCommandParseResp(std::vector<std::string> command);

  // System operations: the pass-through of further operations, and the
  // status files that restores and upgrades leave in the working directory.
  boost::asio::awaitable<Expected<std::string>> sysOperationResource(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> sysOpStatusResource(std::string method, std::string body);
  boost::asio::awaitable<apiResponseStruct> handleSysOperation(std::string body);
  // Restores (96) and package upgrades (95) of a file the server hands out.
  boost::asio::awaitable<Expected<std::string>> restoreRequestResource(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> upgradeRequestResource(std::string method, std::string body);
  boost::asio::awaitable<apiResponseStruct> downloadAndPerformSysOp(std::string body, int operation);
  apiResponseStruct getSysOpStatus(std::string_view body) const;
  // Backups (93) and host tech dumps (94): started here, uploaded and
  // reported by a background task.
  boost::asio::awaitable<Expected<std::string>> backupResource(std::string method, std::string body);
  boost::asio::awaitable<Expected<std::string>> techdumpResource(std::string method, std::string body);
  apiResponseStruct performSysOpAndUpload(std::string_view body, int operation);
  // "/tmp" onboard, the shared directory of the docker host otherwise.
  std::string sysOpWorkDir() const;
  // Puts a notification of `type` with `data` (JSON text) on the event queue;
  // dropped with a warning while there is no queue yet.
  boost::asio::awaitable<void> pushSystemNotification(std::string type, std::string data);

  // Stores the agent's event queue; false when one is stored already.
  bool setEventChannel(std::shared_ptr<agent::EventQueue> queue);

  // The controller's event streams: per stream a reader putting the lines
  // on `lines` and a builder turning them into messages on `events`.
  boost::asio::awaitable<void> listenEvents(Context::Ptr ctx, const eventStreamSpec& stream,
                                            std::shared_ptr<LineQueue> lines);
  boost::asio::awaitable<void> constructAndPushEvent(Context::Ptr ctx, std::shared_ptr<LineQueue> lines,
                                                     std::shared_ptr<agent::EventQueue> events);
  // Pushes a notification itself, or fills `pending` as a device event for
  // the caller to push.
  boost::asio::awaitable<Expected<void>> eventStructBuilder(event& pending, std::string data,
                                                            agent::EventQueue& events);

  // Lookups in the controller's network description.
  boost::asio::awaitable<Expected<boost::json::object>> getNode(std::string name);
  boost::asio::awaitable<Expected<std::string>> getNodeNameFromMAC(std::string mac);
  boost::asio::awaitable<Expected<boost::json::value>> getTopology();
  // Whatever could be decoded; a failure is logged here.
  boost::asio::awaitable<ctlrStatusDumpStruct> getCtrlStatusDump();
  boost::asio::awaitable<Expected<nwOverridesStruct>> getNetworkOverrides();
  boost::asio::awaitable<Expected<controllerConfigConfigStruct>> getControllerConfig();
  // Empty when no address is known.
  boost::asio::awaitable<ipAddrStruct> getIPv6Address();
  // The text the host's restore procedure left, once: the file is deleted.
  Expected<std::string> getLastRestore();

  std::map<std::string, std::string> NanoServiceURL_;
  std::string APIServiceURL_;
  std::string streamingAPIURL_;
  // Set once by the event stream listener. Delayed bulk repetitions hold the
  // slot itself, so they never reach back into an adapter that is gone.
  std::shared_ptr<EventSlot> eventChannel_ = std::make_shared<EventSlot>();
  std::string MgmtURL_;
  // The controller device's description and its minion configuration
  // (onboard deployment only).
  boost::asio::awaitable<Expected<deviceInfo>> getDeviceInfo();
  boost::asio::awaitable<Expected<minionConfigStruct>> getMinionConfig();
  // GetSerialNo and GetMAC: `member` of the stored description, fetched
  // again while it is empty.
  boost::asio::awaitable<Expected<std::string>> deviceInfoMember(std::string deviceInfo::*member);

  // Stats collection: one request per table for the whole batch.
  boost::asio::awaitable<Expected<std::string>> invokeStatsAPI(std::string path, const std::vector<std::string>& macs,
                                                               const std::vector<std::string>& params,
                                                               std::int64_t startTs, std::int64_t endTs);
  boost::asio::awaitable<Expected<StatsByMac>> getAggrStats(const AggrStatsTable& table,
                                                            const std::vector<std::string>& macs, std::int64_t startTs,
                                                            std::int64_t endTs, boost::json::storage_ptr storage);
  // None when the status dump cannot be fetched or holds no status reports.
  boost::asio::awaitable<std::optional<boost::json::object>> getStatusReports(boost::json::storage_ptr storage);

  // Node tech dumps: the controller's file name of a new dump, and the path
  // of the file once it is ready (empty before).
  boost::asio::awaitable<Expected<std::string>> generateTechDump(std::string node);
  boost::asio::awaitable<Expected<std::string>> techdumpDownloadStatus(std::string filename);

  // The image library and the nodes' upgrade states.
  boost::asio::awaitable<Expected<apiResponseStruct>> syncDeviceImages(std::string body);
  boost::asio::awaitable<Expected<std::string>> getDeviceUpgradeStatus(std::vector<std::string> macs);
  boost::asio::awaitable<Expected<std::vector<std::string>>> getDeviceImageList();
  boost::asio::awaitable<Expected<void>> uploadDeviceImage(std::string url);
  boost::asio::awaitable<Expected<void>> deleteDeviceImage(std::string name);
  boost::asio::awaitable<Expected<std::map<std::string, boost::json::object>>> getTopologyNodesByMAC();

  std::shared_ptr<systemInterface> system_;
  system::hostProgramsSettings hostPrograms_;
  config::Configuration* configuration_;
  // Files to and from the management server's URLs.
  std::shared_ptr<QzsServerInterface> qzsServer_;
  hostCommandTiming hostCommandTiming_;
  std::chrono::milliseconds controllerCallLimit_ = kControllerCallLimit;
  techdumpTiming techdumpTiming_;
  eventTiming eventTiming_;
  imageSeedTiming seedTiming_;
  std::filesystem::path lastRestoreFile_{kLastRestoreFile};
  deviceInfo deviceInfo_;
  DockerHostFactory dockerHostFactory_;
  std::shared_ptr<dockerHostInterface> dockerHost_;
  Context::Ptr ctx_;
  http::Client client_;
};

}  // namespace dravik::e2e

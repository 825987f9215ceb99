// The management-connection object: one per pass of the supervision loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/config_interface.hpp"
#include "agent/ctlr_interface.hpp"
#include "agent/resp_struct.hpp"
#include "agent/server_interface.hpp"
#include "agent/system_interface.hpp"
#include "common/async_mutex.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/client.hpp"
#include "common/task_group.hpp"
#include "common/text_queue.hpp"
#include "common/ws/connection.hpp"

namespace boost::asio::ssl {
class context;
}

namespace dravik::agent {

using namespace std::chrono_literals;

// The agent's identity towards the management server.
struct mgmtConfig {
  std::string serialNo;
  std::string mac;
  std::string userAgentHeader;
  std::string eType;
};

// Managed messages handled at once, tasks they started included. Beyond it
// the dispatcher waits, so a burst of requests holds back the read queue and
// the socket instead of exhausting descriptors or memory.
inline constexpr std::size_t kMaxManagedHandlers = 32;

// Texts bound for the server, or received from it; each holds 50.
using MessageQueue = TextQueue;
inline constexpr std::size_t kQueueCapacity = 50;

// The session's clock. Only tests change it, to run the same rules faster.
struct sessionTiming {
  std::chrono::steady_clock::duration pingPeriod = 25s;
  std::chrono::steady_clock::duration writeDeadline = 10s;
  std::chrono::steady_clock::duration writeFailurePause = 5s;
  std::chrono::steady_clock::duration readDeadline = 120s;
  std::chrono::steady_clock::duration unclaimExitDelay = 60s;
  std::chrono::steady_clock::duration taskWaitLimit = 30s;
  std::chrono::steady_clock::duration discoveryLimit = 30s;
  std::chrono::steady_clock::duration handshakeLimit = 30s;
  // For Disconnect's close message, waiting for the write lock included, so
  // that ending a session never hangs on a stalled peer.
  std::chrono::steady_clock::duration closeLimit = 3s;
  // The length of one second in the reconnection waits (configured and
  // server-set waits and their random additions).
  std::chrono::steady_clock::duration backoffSecond = 1s;
};

// The time window shared by every periodic stats request of one agent.
struct periodicStatsWindow {
  std::int64_t lastTs = 0;     // end of the last window taken, seconds since 1970; 0 before the first request
  std::uint16_t interval = 0;  // window length of the latest request, seconds
};

// The reconnection timing the server set (type 117).
struct reconnectTiming {
  std::chrono::seconds reconnectDelay{0};
  std::int32_t reconnectDelta = 1;
};

class Agent {
 public:
  Agent(boost::asio::any_io_executor executor, std::string dataDir, std::string certsDir,
        std::shared_ptr<systemInterface> system, std::shared_ptr<serverInterface> server);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Prepares the agent for Run. With remote management disabled it only
  // publishes state 1 and succeeds. `config` must outlive the agent.
  boost::asio::awaitable<Expected<void>> Init(configInterface& config, std::shared_ptr<ctlrInterface> ctlr);

  // Runs one whole connection and returns when it is over.
  boost::asio::awaitable<void> Run(std::string token);

  // Ends the connection: closes the WebSocket with `reason` and cancels every
  // task and request of this agent.
  boost::asio::awaitable<void> Disconnect(std::string reason);

  std::uint8_t State() const { return state_; }
  // The supervision loop hands the server-set timing from one pass to the
  // next, so that the server's instruction reaches the reconnection.
  reconnectTiming ReconnectTiming() const { return {reconnectDelay_, reconnectDelta_}; }
  void SetReconnectTiming(const reconnectTiming& timing) {
    reconnectDelay_ = timing.reconnectDelay;
    reconnectDelta_ = timing.reconnectDelta;
  }
  const mgmtConfig& Management() const { return management_; }

 private:
  friend class AgentTestAccess;

  // A successful discovery: the cookie to present and where to connect.
  struct routerAnswer {
    std::string cookie;
    std::string location;
  };

  // Publishes a state change in the status file. `errorText` records a
  // failure that stays visible until the agent waits for approval or is connected.
  void setState(std::uint8_t state, std::string_view message, std::string_view errorText);
  std::string statusFilePath() const;

  // Discovery and connection; errors are connection-step errors (newAgtError).
  void setTLSConfig();
  // Discovery: the server's location and cookie, or a connection-step error saying what failed.
  boost::asio::awaitable<Expected<routerAnswer>> routerConnect(const std::string& token);
  // The serial number and MAC, kept in management_ for the requests that name the device.
  boost::asio::awaitable<Expected<void>> identifyDevice();
  boost::asio::awaitable<Expected<http::Response>> askRouter(const std::string& token, const std::string& cookie);
  // A redirection (302): where to connect, with the cookie kept for the next discovery.
  Expected<routerAnswer> redirection(const http::Response& response, const std::string& cookie,
                                     const std::filesystem::path& cookiePath);
  // Any other answer, as the error that decides the next attempt.
  Error routerRefusal(const http::Response& response);
  // Opens the session at `location`: the WebSocket, its reader and writer, and the registration message.
  boost::asio::awaitable<Expected<void>> serverConnect(const std::string& location, const std::string& cookie);
  boost::asio::awaitable<Expected<std::shared_ptr<ws::Connection>>> dialServer(const std::string& url, bool secure);
  void startSessionIO();
  boost::asio::awaitable<void> queueRegistration(const MgmtAddress& addresses);
  // Discovery, then the session, each tried again after a wait until the session is open, the configuration
  // is found unusable or the agent stops.
  boost::asio::awaitable<Expected<void>> connect(const std::string& token);
  // serverConnect as often as the configuration allows, with a wait after each failure: true once open, false
  // when the tries are used up, an error when the agent stopped during a wait.
  boost::asio::awaitable<Expected<bool>> openServer(const routerAnswer& found);
  // The wait after a failed discovery; `attempts` counts those waited for at the short timeout.
  std::chrono::seconds discoveryWait(const Error& failure, std::uint8_t& attempts);
  // The wait after a failed session: serverSetWait once the server has set a delay, else the short timeout.
  std::chrono::seconds retryWait() const;
  // reconnectDelay plus its random addition.
  std::chrono::seconds serverSetWait() const;
  // Disconnect on a task of its own, counted in tasks_.
  void spawnDisconnect(std::string reason);
  // Disconnect's close message, within timing_.closeLimit.
  boost::asio::awaitable<void> sendClose(std::shared_ptr<ws::Connection> connection, std::string reason);

  // The session's tasks.
  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> reader();
  boost::asio::awaitable<void> sendTexts();
  boost::asio::awaitable<void> sendPings();
  boost::asio::awaitable<void> handleIncomingWSMessage();
  boost::asio::awaitable<void> handleEventStream();

  // The protocol.
  boost::asio::awaitable<void> msgHandlerUnManaged(respStruct msg);
  boost::asio::awaitable<void> msgHandlerManaged(respStruct msg);
  Expected<void> updateReconnectInterval(const std::optional<std::string>& data);
  // Answers a stats request (103 periodic, 104 on demand); runs on a task of
  // its own, counted in handlers_.
  boost::asio::awaitable<void> handleStats(respStruct msg);
  // When the next stats cycle reports and the end of the window it reports on (0 for on-demand requests).
  struct statsCycle {
    std::int64_t windowEnd = 0;
    std::int64_t wait = 1;  // seconds
  };
  statsCycle nextStatsCycle(bool periodic, std::int64_t interval);
  // One cycle: the online devices asked for, in replies of at most 100 devices. Without a `request` (it did not
  // decode) each reply is a failure.
  boost::asio::awaitable<void> reportStats(const respStruct& msg, const qztypes::ReqMsgStructOnDemandStats* request,
                                           bool periodic, std::int64_t windowEnd);
  // The tables cover [start, end), both 0 for on-demand requests (the controller's latest); replies carry
  // `windowEnd`.
  struct statsWindow {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t windowEnd = 0;
  };
  boost::asio::awaitable<void> reportStatsBatch(const respStruct& msg,
                                                const qztypes::ReqMsgStructOnDemandStats* request,
                                                std::span<const std::string> batch, const statsWindow& window);
  // Answers a node tech dump request (113); runs on a task of its own,
  // counted in handlers_.
  boost::asio::awaitable<void> handleTechDumpRequest(respStruct msg);
  struct techDumpFailure {
    std::string code;
    std::string message;
  };
  class techDumpReservation;
  // The dump of the node `msg` names, its MAC in lower case.
  boost::asio::awaitable<std::optional<techDumpFailure>> techDump(const respStruct& msg);
  boost::asio::awaitable<void> techDumpResponse(std::optional<techDumpFailure> failure, respStruct msg);
  // Puts `text` on writeChannel, waiting while it is full; gives up once the
  // session has ended.
  boost::asio::awaitable<void> queueMessage(std::string text);

  boost::asio::any_io_executor executor_;
  mgmtConfig management_;
  configInterface* config_ = nullptr;
  // Atomic for readers on other threads (State() is polled from outside the
  // I/O thread); written only on it.
  std::atomic<std::uint8_t> state_ = 0;
  std::shared_ptr<MessageQueue> writeChannel_;
  std::shared_ptr<MessageQueue> readChannel_;
  std::shared_ptr<ws::Connection> ws_;
  std::string DataDir;
  std::string CertsDir;
  std::shared_ptr<boost::asio::ssl::context> tlsConfig_;
  std::chrono::seconds reconnectDelay_{0};
  std::int32_t reconnectDelta_ = 0;
  // The session's own tasks (reader, writer, dispatcher, event forwarder,
  // Disconnect), and the work the server's messages start; Run joins both
  // before the agent may go away.
  TaskGroup tasks_;
  TaskGroup handlers_;
  Context::Ptr ctx_;
  AsyncMutex unmngdMsgHndlr_;
  std::shared_ptr<ctlrInterface> ctlr_;
  std::shared_ptr<serverInterface> server_;
  AsyncMutex wsWriteLock_;
  // Every task runs on the one I/O thread: a test and a change of these with
  // no wait between them is one step.
  std::int32_t nodeTechDumpCount_ = 0;
  std::map<std::string, Context::Ptr> nodeTechDumpMacCtxMap_;
  std::shared_ptr<EventQueue> eventStream_;
  periodicStatsWindow periodicStats_;
  std::chrono::seconds exitDelay_{0};
  // Run's pause after a release; a signal ends it early.
  Context::Ptr exitPause_;
  std::shared_ptr<systemInterface> system_;
  sessionTiming timing_;
  bool disconnecting_ = false;
};

}  // namespace dravik::agent

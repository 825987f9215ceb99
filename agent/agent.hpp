// The management-connection object: one per pass of the supervision loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/config_interface.hpp"
#include "agent/ctlr_interface.hpp"
#include "agent/system_interface.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace dravik::agent {

// The agent's identity towards the management server.
struct mgmtConfig {
  std::string serialNo;
  std::string mac;
  std::string userAgentHeader;
  std::string eType;
};

class Agent {
 public:
  Agent(boost::asio::any_io_executor executor, std::string dataDir, std::string certsDir,
        std::shared_ptr<systemInterface> system);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Prepares the agent for Run. With remote management disabled it only
  // publishes state 1 and succeeds. `config` must outlive the agent.
  boost::asio::awaitable<Expected<void>> Init(configInterface& config, std::shared_ptr<ctlrInterface> ctlr);

  // Runs one whole connection and returns when it is over.
  boost::asio::awaitable<void> Run(std::string token);

  // Ends the connection: cancels every task and request of this agent.
  void Disconnect(std::string_view reason);

  std::uint8_t State() const { return state_; }
  const mgmtConfig& Management() const { return management_; }

 private:
  friend class AgentTestAccess;

  // Publishes a state change in the status file. `errorText` records a
  // failure that stays visible until the agent waits for approval or is connected.
  void setState(std::uint8_t state, std::string_view message, std::string_view errorText);
  boost::asio::awaitable<void> connect(const std::string& token);
  std::string statusFilePath() const;

  boost::asio::any_io_executor executor_;
  mgmtConfig management_;
  configInterface* config_ = nullptr;
  std::atomic<std::uint8_t> state_ = 0;
  std::string DataDir;
  std::string CertsDir;
  std::chrono::seconds exitDelay_{0};
  Context::Ptr ctx_;
  std::shared_ptr<ctlrInterface> ctlr_;
  std::shared_ptr<systemInterface> system_;
  std::mutex statusFileLock_;
};

}  // namespace dravik::agent

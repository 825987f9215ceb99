// The controller adapter as the agent sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/system/error_code.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/qztypes/stats.hpp"
#include "common/text_queue.hpp"

namespace dravik::agent {

// The agent's queue of complete management messages bound for the server
// (events, notifications, repeated bulk requests); it holds 50 messages.
using EventQueue = TextQueue;

struct MgmtAddress {
  std::string ipv4;
  std::string ipv6;
};

class ctlrInterface {
 public:
  virtual ~ctlrInterface() = default;
  // Starts the adapter; every request it makes later is bound to `ctx`.
  virtual boost::asio::awaitable<Expected<void>> Init(Context::Ptr ctx) = 0;
  virtual std::string Mode() const = 0;
  // The controller's software version; empty when it cannot be fetched.
  virtual boost::asio::awaitable<std::string> Version() = 0;
  // The device's identity. On a deployment that cannot tell it, the error is
  // of the not-implemented kind and the agent uses an identity of its own.
  virtual boost::asio::awaitable<Expected<std::string>> GetSerialNo() = 0;
  virtual boost::asio::awaitable<Expected<std::string>> GetMAC() = 0;
  // The management addresses to announce; either may be empty.
  virtual boost::asio::awaitable<Expected<MgmtAddress>> GetMgmtAddress() = 0;
  // Sets the device clock to `epoch` (seconds since 1970, UTC) where this
  // deployment may.
  virtual boost::asio::awaitable<Expected<void>> SetSystemTime(std::int64_t epoch) = 0;
  // The description of the controller and its network for the registration
  // message; never fails, a piece that cannot be had is a missing member.
  // Members come in the order they are to be written.
  virtual boost::asio::awaitable<boost::json::object> GetRegistrationOptions() = 0;
  // Answers a bulk API request (the "data" of a type-150 message, as
  // received) with the JSON text of its reply; fails only on a request that
  // cannot be decoded.
  virtual boost::asio::awaitable<Expected<std::string>> GetTopology(std::string request) = 0;
  // MACs of the nodes the controller reports online, in its order.
  virtual boost::asio::awaitable<Expected<std::vector<std::string>>> GetOnlineNodeMACList() = 0;
  // The stats records (JSON texts) of the devices `macs` that have any data,
  // in their order. A window from `startTs` to `endTs` (seconds since 1970)
  // applies when both are set. A table that cannot be had is left out of the
  // records instead of failing the call.
  virtual boost::asio::awaitable<Expected<std::vector<std::string>>> Stats(qztypes::ReqMsgStructOnDemandStats request,
                                                                           std::vector<std::string> macs,
                                                                           std::int64_t startTs,
                                                                           std::int64_t endTs) = 0;
  // How many node tech dumps may run at once.
  virtual std::uint8_t GetMaxParallelTechdump() const = 0;
  // Has the controller gather the tech dump of the node `mac` and returns the
  // path where the agent reads the finished file. Gives up when `ctx` ends,
  // with the outcome of the last poll (an empty path if none failed).
  virtual boost::asio::awaitable<Expected<std::string>> GetNodeTechDump(Context::Ptr ctx, std::string mac) = 0;
  // Carries out an RPC call (the "data" of a type-151 message, as received)
  // and answers with the encoded RPC response. Fails only when the request
  // cannot be decoded, the reply cannot be read or the response not encoded.
  virtual boost::asio::awaitable<Expected<std::string>> ExecRPC(std::string message) = 0;
  // Reads the controller's event streams into `queue` until `ctx` ends, and
  // returns once every task it started has ended. Runs once per adapter.
  virtual boost::asio::awaitable<void> EventStreamListener(Context::Ptr ctx, std::shared_ptr<EventQueue> queue) = 0;
};

}  // namespace dravik::agent

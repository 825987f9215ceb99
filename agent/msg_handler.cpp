#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "agent/agent.hpp"
#include "agent/build_date.hpp"
#include "agent/constants.hpp"
#include "agent/log.hpp"
#include "agent/msg_types.hpp"
#include "agent/session_task.hpp"
#include "common/unix_time.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace json = boost::json;
namespace {

// The server's clock may be this far from ours before the controller's is set.
constexpr std::int64_t kClockTolerance = 60;

// The reply to a request of type `requestType`; an empty text when `data` is
// not valid JSON, so the server still gets an answer in its place.
std::string replyText(std::uint16_t requestType, bool failed, std::string data) {
  respStruct reply;
  reply.MsgType = static_cast<std::uint16_t>(requestType + (failed ? kReplyFailureOffset : kReplySuccessOffset));
  if (!data.empty()) reply.Msg = std::move(data);
  auto text = EncodeRespStruct(reply);
  if (!text) {
    log().Errorf("Error while encoding reply {}: {}", reply.MsgType, text.error());
    return {};
  }
  return std::move(*text);
}

// A zero "qzsTime" is a server that did not say its time, not one in 1970:
// setting the controller's clock from it would do harm.
boost::asio::awaitable<void> checkClock(ctlrInterface& ctlr, std::int64_t qzsTime) {
  if (qzsTime == 0) co_return;
  const std::int64_t local = UnixSeconds();
  // Written so that no server value can overflow the difference.
  if (qzsTime >= local - kClockTolerance && qzsTime <= local + kClockTolerance) co_return;
  // A server clock earlier than this build is wrong for certain, and set on
  // the controller it would make every certificate invalid for good.
  if (qzsTime < kBuildDate) {
    log().Warnf("Orbistra time ({}) is before this agent's build date ({}): clock not set", qzsTime, kBuildDate);
    co_return;
  }
  log().Warnf("Orbistra ({}) and agent({}) time are not in sync", qzsTime, local);
  auto set = co_await ctlr.SetSystemTime(qzsTime);
  if (!set) log().Warnf("Not able to set time on Controller{}", set.error());
}

// The identifier is saved in the configuration file and sent back to the
// server in the discovery URL: a bounded run of visible ASCII characters
// keeps both sound.
constexpr std::size_t kMaxAccountIDSize = 256;

Expected<void> checkAccountID(std::string_view id) {
  if (id.size() > kMaxAccountIDSize) {
    return Errorf("account identifier is {} bytes long: expected at most {}", id.size(), kMaxAccountIDSize);
  }
  for (std::size_t offset = 0; offset < id.size(); ++offset) {
    const unsigned byte = static_cast<unsigned char>(id[offset]);
    if (byte <= 0x20 || byte >= 0x7f) {
      return Errorf("account identifier holds the byte {:#04x} at offset {}: expected visible ASCII characters only",
                    byte, offset);
    }
  }
  return {};
}

// The configuration is only touched on the I/O thread and these two calls do
// not suspend, so concurrent account updates cannot interleave them.
Expected<void> storeAccountID(configInterface& config, const std::string& accountID) {
  config.SetVantrelID(accountID);
  return config.SaveConfig();
}

Expected<std::int32_t> int32Member(const json::value& value, std::string_view name) {
  if (const auto* i = value.if_int64(); i && std::in_range<std::int32_t>(*i)) return static_cast<std::int32_t>(*i);
  if (const auto* u = value.if_uint64(); u && std::in_range<std::int32_t>(*u)) return static_cast<std::int32_t>(*u);
  return Errorf("cannot decode reconnect interval member \"{}\": expected an integer from {} to {}", name,
                std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
}

// A negative server-set wait would make every reconnection immediate and a
// huge one would keep the device away from its server for good.
constexpr std::int32_t kMaxReconnectDelaySeconds = 86400;
constexpr std::int32_t kMaxReconnectDeltaSeconds = 3600;

Expected<void> checkReconnectBound(std::string_view name, std::int32_t seconds, std::int32_t max) {
  if (seconds >= 0 && seconds <= max) return {};
  return Errorf("reconnect interval member \"{}\" is {}: expected 0 to {} seconds", name, seconds, max);
}

}  // namespace

boost::asio::awaitable<void> Agent::msgHandlerUnManaged(respStruct msg) {
  bool failed = false;
  switch (msg.MsgType) {
    case kAccountAssignment:
      if (state_ != kWaitingForApproval || msg.AccountID.empty()) {
        failed = true;
        break;
      }
      if (auto valid = checkAccountID(msg.AccountID); !valid) {
        log().Errorf("Got error while processing {} :{}", msg.MsgType, valid.error());
        failed = true;
        break;
      }
      setState(kConnected, "", "");
      if (auto saved = storeAccountID(*config_, msg.AccountID); !saved) {
        log().Errorf("Not able to save configuration to disk");
        failed = true;
      }
      tasks_.Spawn(*ctx_, handleEventStream(), logEscapedException);
      break;
    case kServerTime:
      if (state_ == kConnectingOpen) setState(kWaitingForApproval, "", "");
      co_await checkClock(*ctlr_, msg.QzsTime);
      break;
    case kRegistrationRefused:
      if (state_ == kConnectingOpen) {
        std::string reason = "Registration Failure";
        co_await Disconnect(std::move(reason));
      }
      break;
    default: log().Warnf("Unsupported MsgType: {}{}", msg.MsgType, msg.Msg.value_or("")); co_return;
  }
  if (msg.MsgType < kServerTime) {
    std::string reply = replyText(msg.MsgType, failed, "");
    co_await queueMessage(std::move(reply));
  }
}

boost::asio::awaitable<void> Agent::msgHandlerManaged(respStruct msg) {
  // A handler still running when the session ends gives up through
  // queueMessage instead of by an exception.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // g++ 12 destroys temporaries inside a co_await expression twice: every
  // argument below is a named variable.
  std::string data = msg.Msg.value_or("");
  Expected<std::string> outcome = std::string();
  switch (msg.MsgType) {
    case kPeriodicStatsRequest:
    case kOnDemandStatsRequest: handlers_.Spawn(*ctx_, handleStats(std::move(msg)), logEscapedException); co_return;
    case kNodeTechDumpRequest:
      handlers_.Spawn(*ctx_, handleTechDumpRequest(std::move(msg)), logEscapedException);
      co_return;
    case kIgnoredRequest: co_return;
    case kAccountAssignment:
      if (msg.AccountID.empty()) {
        log().Errorf("Account ID is missing in {}", msg.MsgType);
        co_return;
      }
      if (auto valid = checkAccountID(msg.AccountID); !valid) {
        outcome = valid.error();
        break;
      }
      if (auto saved = storeAccountID(*config_, msg.AccountID); !saved) {
        log().Errorf("Not able to save configuration to disk: {}", saved.error());
        outcome = saved.error();
      }
      log().Infof("Successfully updated accountId");
      break;
    case kReconnectInterval:
      if (auto updated = updateReconnectInterval(msg.Msg); !updated) outcome = updated.error();
      break;
    case kBulkAPIRequest: outcome = co_await ctlr_->GetTopology(std::move(data)); break;
    case kRPCCall: outcome = co_await ctlr_->ExecRPC(std::move(data)); break;
    default: log().Warnf("Unsupported MsgType: {}{}", msg.MsgType, data); co_return;
  }
  if (!outcome) log().Errorf("Got error while processing {} :{}", msg.MsgType, outcome.error());
  std::string result;
  if (outcome) result = std::move(*outcome);
  std::string reply = replyText(msg.MsgType, !outcome, std::move(result));
  co_await queueMessage(std::move(reply));
}

Expected<void> Agent::updateReconnectInterval(const std::optional<std::string>& data) {
  if (!data) return Error("no reconnect interval in the message");
  json::monotonic_resource memory;
  json::error_code ec;
  const json::value doc = json::parse(*data, ec, &memory);
  if (ec) return Error(ec.message());
  const auto* members = doc.if_object();
  if (!members) return Error("cannot decode reconnect interval: expected an object");

  std::int32_t waitTime = 0;
  std::int32_t deltaTime = 0;
  for (const auto& [key, value] : *members) {
    auto number = int32Member(value, key);
    if (!number) return number.error();
    if (key == "waitTime") waitTime = *number;
    if (key == "deltaTime") deltaTime = *number;
  }
  if (auto bounded = checkReconnectBound("waitTime", waitTime, kMaxReconnectDelaySeconds); !bounded) return bounded;
  if (auto bounded = checkReconnectBound("deltaTime", deltaTime, kMaxReconnectDeltaSeconds); !bounded) return bounded;
  reconnectDelay_ = std::chrono::seconds(waitTime);
  reconnectDelta_ = deltaTime;
  return {};
}

}  // namespace dravik::agent

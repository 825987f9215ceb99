// Node tech dump requests (type 113): the controller gathers the node's dump,
// the agent uploads it to the server's URL, deletes its copy and answers
// exactly once.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "agent/msg_types.hpp"
#include "common/errno_text.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

// A dump that has not reached the server by then is given up.
constexpr auto kTechDumpLimit = std::chrono::minutes(10);

// Deletes the local copy of a dump when it goes out of scope, whatever the
// outcome of the upload.
class localFileRemoval {
 public:
  explicit localFileRemoval(std::string path) : path_(std::move(path)) {}
  localFileRemoval(const localFileRemoval&) = delete;
  localFileRemoval& operator=(const localFileRemoval&) = delete;
  ~localFileRemoval() {
    std::error_code ec;
    if (std::filesystem::remove(path_, ec)) {
      log().Infof("Successfully deleted file {}", path_);
    } else {
      const int error = ec ? ec.value() : ENOENT;
      log().Warnf("Could not delete file {}err remove {}: {}", path_, path_, ErrnoText(error));
    }
  }

 private:
  std::string path_;
};

}  // namespace

// Holds one of the dump slots and the node's place in the map of running
// dumps, and frees both when it goes out of scope.
class Agent::techDumpReservation {
 public:
  techDumpReservation(Agent& agent, std::string mac, Context::Ptr ctx)
      : agent_(agent), mac_(std::move(mac)), ctx_(std::move(ctx)) {
    agent_.nodeTechDumpMacCtxMap_.emplace(mac_, ctx_);
    ++agent_.nodeTechDumpCount_;
  }
  techDumpReservation(const techDumpReservation&) = delete;
  techDumpReservation& operator=(const techDumpReservation&) = delete;
  ~techDumpReservation() {
    agent_.nodeTechDumpMacCtxMap_.erase(mac_);
    --agent_.nodeTechDumpCount_;
    ctx_->Cancel();
  }
  const Context::Ptr& Ctx() const { return ctx_; }

 private:
  Agent& agent_;
  std::string mac_;
  Context::Ptr ctx_;
};

boost::asio::awaitable<void> Agent::handleTechDumpRequest(respStruct msg) {
  // A cancelled wait reports as a failure instead of throwing, so that the
  // reply and the clean-up always happen.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  std::optional<techDumpFailure> failure;
  if (!msg.Device || msg.Device->mac.empty()) {
    failure = techDumpFailure{"InternalError", "The request names no device MAC"};
  } else {
    boost::algorithm::to_lower(msg.Device->mac);
    failure = co_await techDump(msg);
  }
  co_await techDumpResponse(failure, std::move(msg));
}

boost::asio::awaitable<std::optional<Agent::techDumpFailure>> Agent::techDump(const respStruct& msg) {
  const std::string& mac = msg.Device->mac;
  // The tests and the reservation below follow each other without a wait, so
  // requests that arrive together can neither start two dumps of one node
  // nor run more dumps than allowed.
  if (nodeTechDumpMacCtxMap_.contains(mac))
    co_return techDumpFailure{"UploadInProgress", fmt::format("Techdump is already in progress for {}", mac)};
  const std::uint8_t limit = ctlr_->GetMaxParallelTechdump();
  if (nodeTechDumpCount_ >= limit)
    co_return techDumpFailure{"ServerBusy",
                              fmt::format("Max limit({}) for techdump reached, please try after sometime", limit)};
  const techDumpReservation reservation(*this, mac, ctx_->WithTimeout(kTechDumpLimit));

  // A list that cannot be fetched says nothing about the node: try anyway.
  if (auto online = co_await ctlr_->GetOnlineNodeMACList();
      online && std::find(online->begin(), online->end(), mac) == online->end())
    co_return techDumpFailure{"DeviceOffline", "Device is offline"};

  auto path = co_await ctlr_->GetNodeTechDump(reservation.Ctx(), mac);
  if (!path) co_return techDumpFailure{"InternalError", path.error().Message()};
  const localFileRemoval removal(*path);

  auto uploaded = co_await server_->UploadFile(reservation.Ctx(), msg.URL, *path, msg.ContentType);
  if (!uploaded) co_return techDumpFailure{"InternalError", uploaded.error().Message()};
  log().Infof("Node techdump for mac {} is successfully generated {} and uploaded", mac, *path);
  co_return std::nullopt;
}

boost::asio::awaitable<void> Agent::techDumpResponse(std::optional<techDumpFailure> failure, respStruct msg) {
  msg.URL.clear();
  if (failure) {
    msg.MsgType = static_cast<std::uint16_t>(msg.MsgType + kReplyFailureOffset);
    msg.ErrCode = std::move(failure->code);
    msg.Message = std::move(failure->message);
  } else {
    msg.MsgType = static_cast<std::uint16_t>(msg.MsgType + kReplySuccessOffset);
  }
  auto text = EncodeRespStruct(msg);
  if (!text) {
    log().Errorf("Error while encoding reply {}: {}", msg.MsgType, text.error());
    co_return;
  }
  co_await queueMessage(std::move(*text));
}

}  // namespace dravik::agent

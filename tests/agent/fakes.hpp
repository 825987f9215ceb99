/*
 * Scripted implementations of the agent's configuration, controller, server and system interfaces.
 * A test sets public fields to choose the answers, runs the code under test, then reads back the
 * recorded calls and counters. Errors and answers are sticky: they apply to every later call until
 * the test changes them. The coroutines finish without waiting unless a gate, a delay or the event
 * stream makes them suspend. Apart from the two atomic RPC counters, no field is synchronized, so
 * tests should touch them from the thread that runs the coroutines.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/config_interface.hpp"
#include "agent/ctlr_interface.hpp"
#include "agent/server_interface.hpp"
#include "agent/system_interface.hpp"
#include "common/no_throw.hpp"

namespace dravik::agent::testing {

// Setters write the fields that the getters return, so a change made by the agent is visible to
// both sides. Nothing reaches a disk, and SetLogLevel accepts any text without recording it.
struct FakeConfig : configInterface {
  std::string vantrelId;
  std::string managementURL = "https://mgmt.example.test";
  bool enabled = true;
  int saves = 0;
  std::optional<Error> saveError;

  std::string GetVantrelID() override { return vantrelId; }
  std::uint8_t GetConnectionRetry() override { return 3; }
  std::chrono::seconds GetLongTimeoutInSec() override { return std::chrono::seconds(300); }
  std::string GetManagementURL() override { return managementURL; }
  std::chrono::seconds GetShortTimeoutInSec() override { return std::chrono::seconds(60); }
  bool IsManagementEnabled() override { return enabled; }
  Expected<void> SaveConfig() override {
    // Counted before the error check, so failed attempts are included.
    ++saves;
    if (saveError) return *saveError;
    return {};
  }
  void SetVantrelID(const std::string& id) override { vantrelId = id; }
  Expected<void> SetLogLevel(const std::string&) override { return {}; }
  void SetManagementURL(const std::string& url) override { managementURL = url; }
};

// Calls are recorded before their answer is chosen, so the lists also show the calls that failed.
struct FakeController : ctlrInterface {
  std::optional<Error> initError;
  // What GetSerialNo and GetMAC answer.
  Expected<std::string> serialNo = std::string("SN-1");
  Expected<std::string> mac = std::string("aa:bb:cc:dd:ee:ff");
  Context::Ptr ctx;
  // What SetSystemTime, GetTopology and ExecRPC were called with, and answer.
  std::vector<std::int64_t> setTimeCalls;
  std::optional<Error> setTimeError;
  std::vector<std::string> topologyCalls;
  Expected<std::string> topologyAnswer = std::string("{}");
  std::vector<std::string> rpcCalls;
  // An error by default, so a test that reaches ExecRPC without choosing an answer sees a failure.
  Expected<std::string> rpcAnswer = Error("no RPC in this test");
  // When set, ExecRPC answers only once this timer is cancelled or expires.
  std::shared_ptr<boost::asio::steady_timer> rpcGate;
  // With this, the gate holds ExecRPC even after the handler is cancelled,
  // as a call that takes a while to unwind does. The counts may be read from
  // another thread.
  bool rpcGateOutlivesCancellation = false;
  // Raised before the gate, while rpcReturned is raised after it. With 2 started and 1 returned,
  // one call is still held.
  std::atomic<int> rpcStarted{0};
  std::atomic<int> rpcReturned{0};
  // What GetOnlineNodeMACList answers. Stats answers the record
  // {"mac":"<mac>"} for each asked MAC in `macsWithStats`, or `statsError`.
  Expected<std::vector<std::string>> online = std::vector<std::string>();
  int onlineCalls = 0;
  // How long GetOnlineNodeMACList takes, as a request to the controller does.
  std::chrono::milliseconds onlineDelay{0};
  std::set<std::string> macsWithStats;
  std::optional<Error> statsError;
  struct StatsCall {
    qztypes::ReqMsgStructOnDemandStats request;
    std::vector<std::string> macs;
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  std::vector<StatsCall> statsCalls;
  // What GetNodeTechDump answers, once `techdumpGate` (when set) is cancelled
  // or expires; the MACs and contexts it was called with.
  std::uint8_t maxTechdumps = 1;
  Expected<std::string> techdump = Error("no tech dumps in this test");
  std::shared_ptr<boost::asio::steady_timer> techdumpGate;
  std::vector<std::string> techdumpCalls;
  // Filled in step with techdumpCalls: the same index in both lists belongs to the same call.
  std::vector<Context::Ptr> techdumpContexts;
  // The records the event stream listener queues before it waits for its end.
  std::vector<std::string> events;
  int listenerStarts = 0;
  // Stays true once a listener has ended, even if another one starts later.
  bool listenerEnded = false;

  boost::asio::awaitable<Expected<void>> Init(Context::Ptr c) override {
    // Kept even when initError makes Init fail.
    ctx = std::move(c);
    if (initError) co_return *initError;
    co_return Expected<void>();
  }
  std::string Mode() const override { return "e2e"; }
  boost::asio::awaitable<std::string> Version() override { co_return "RELEASE_M80"; }
  boost::asio::awaitable<Expected<std::string>> GetSerialNo() override { co_return serialNo; }
  boost::asio::awaitable<Expected<std::string>> GetMAC() override { co_return mac; }
  boost::asio::awaitable<Expected<MgmtAddress>> GetMgmtAddress() override { co_return MgmtAddress{}; }
  boost::asio::awaitable<Expected<void>> SetSystemTime(std::int64_t epoch) override {
    setTimeCalls.push_back(epoch);
    if (setTimeError) co_return *setTimeError;
    co_return Expected<void>();
  }
  boost::asio::awaitable<boost::json::object> GetRegistrationOptions() override { co_return boost::json::object(); }
  boost::asio::awaitable<Expected<std::string>> GetTopology(std::string request) override {
    topologyCalls.push_back(std::move(request));
    co_return topologyAnswer;
  }
  boost::asio::awaitable<Expected<std::vector<std::string>>> GetOnlineNodeMACList() override {
    ++onlineCalls;
    // With a zero delay no timer is made and the call answers without suspending.
    if (onlineDelay.count() > 0) {
      boost::asio::steady_timer delay(co_await boost::asio::this_coro::executor, onlineDelay);
      (void)co_await delay.async_wait(kNoThrow);
    }
    // Read after the delay, so a list changed during the wait is the one returned. A cancelled
    // delay still answers.
    co_return online;
  }
  std::uint8_t GetMaxParallelTechdump() const override { return maxTechdumps; }
  boost::asio::awaitable<Expected<std::string>> GetNodeTechDump(Context::Ptr c, std::string mac) override {
    techdumpCalls.push_back(std::move(mac));
    techdumpContexts.push_back(c);
    // As the controller's wait does: an ended context ends it with no file.
    if (c->Done()) co_return std::string();
    // The local copy of the pointer keeps the timer alive if the test resets techdumpGate during
    // the wait. Cancelling the timer releases only the calls already waiting on it; a later call
    // waits again unless the expiry has passed.
    if (auto gate = techdumpGate) (void)co_await gate->async_wait(kNoThrow);
    // The context may have ended while the gate was closed, and then techdump must not be
    // returned.
    if (c->Done()) co_return std::string();
    co_return techdump;
  }
  boost::asio::awaitable<Expected<std::vector<std::string>>> Stats(qztypes::ReqMsgStructOnDemandStats request,
                                                                   std::vector<std::string> macs, std::int64_t start,
                                                                   std::int64_t end) override {
    statsCalls.push_back({request, macs, start, end});
    if (statsError) co_return *statsError;
    std::vector<std::string> records;
    // Records follow the order of the request, and MACs are matched exactly, letter case included.
    // Asking for "a" and "b" with only "b" in macsWithStats yields one record.
    for (const auto& mac : macs)
      if (macsWithStats.contains(mac)) records.push_back(R"({"mac":")" + mac + R"("})");
    co_return records;
  }
  boost::asio::awaitable<Expected<std::string>> ExecRPC(std::string message) override {
    rpcCalls.push_back(std::move(message));
    ++rpcStarted;
    // The empty cancellation slot cuts the wait off from the coroutine's own cancellation, so only
    // the timer can end it. In the other branch cancelling the coroutine ends the wait too.
    if (auto gate = rpcGate; gate && rpcGateOutlivesCancellation) {
      (void)co_await gate->async_wait(boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), kNoThrow));
    } else if (gate) {
      (void)co_await gate->async_wait(kNoThrow);
    }
    // The answer is read after this point, so a test may still change rpcAnswer while the call is
    // held.
    ++rpcReturned;
    co_return rpcAnswer;
  }
  boost::asio::awaitable<void> EventStreamListener(Context::Ptr c, std::shared_ptr<EventQueue> queue) override {
    ++listenerStarts;
    // The loop can suspend in a send, so events must not be modified while a listener is queueing.
    // A failed send stops the queueing, yet the listener still waits for its context.
    for (const auto& record : events) {
      auto [error] = co_await queue->async_send(boost::system::error_code{}, record, kNoThrow);
      if (error) break;
    }
    // Once cancelled, any further co_await in this task would throw.
    if (!c->Done()) co_await c->Wait();
    listenerEnded = true;
  }
};

struct FakeServer : serverInterface {
  struct Upload {
    std::string url;
    std::string filePath;
    std::string contentType;
    // Whether the file was there at the moment of the call, which a test could not tell later if
    // the caller deletes it after the upload.
    bool fileExisted = false;
  };
  std::vector<Upload> uploads;
  std::optional<Error> uploadError;

  boost::asio::awaitable<Expected<void>> UploadFile(Context::Ptr, std::string url, std::string filePath,
                                                    std::string contentType) override {
    // Must be evaluated before filePath is moved into the record below.
    const bool existed = !filePath.empty() && std::filesystem::exists(filePath);
    uploads.push_back({std::move(url), std::move(filePath), std::move(contentType), existed});
    if (uploadError) co_return *uploadError;
    co_return Expected<void>();
  }
};

struct FakeSystem : systemInterface {
  std::string GetDeployment() const override { return "onboard"; }
  std::string GetVersion() const override { return "1.4.0-r1"; }
};

}  // namespace dravik::agent::testing

#pragma once

#include <string>

#include "agent/config_interface.hpp"
#include "agent/ctlr_interface.hpp"
#include "agent/system_interface.hpp"

namespace dravik::agent::testing {

struct FakeConfig : configInterface {
  std::string vantrelId;
  std::string managementURL = "https://mgmt.example.test";
  bool enabled = true;
  int saves = 0;

  std::string GetVantrelID() override { return vantrelId; }
  std::uint8_t GetConnectionRetry() override { return 3; }
  std::chrono::seconds GetLongTimeoutInSec() override { return std::chrono::seconds(300); }
  std::string GetManagementURL() override { return managementURL; }
  std::chrono::seconds GetShortTimeoutInSec() override { return std::chrono::seconds(60); }
  bool IsManagementEnabled() override { return enabled; }
  Expected<void> SaveConfig() override {
    ++saves;
    return {};
  }
  void SetVantrelID(const std::string& id) override { vantrelId = id; }
  void SetLogLevel(const std::string&) override {}
  void SetManagementURL(const std::string& url) override { managementURL = url; }
};

struct FakeController : ctlrInterface {
  std::optional<Error> initError;
  // What GetSerialNo and GetMAC answer.
  Expected<std::string> serialNo = std::string("SN-1");
  Expected<std::string> mac = std::string("aa:bb:cc:dd:ee:ff");
  Context::Ptr ctx;

  boost::asio::awaitable<Expected<void>> Init(Context::Ptr c) override {
    ctx = std::move(c);
    if (initError) co_return *initError;
    co_return Expected<void>();
  }
  std::string Mode() const override { return "e2e"; }
  boost::asio::awaitable<std::string> Version() override { co_return "RELEASE_M80"; }
  boost::asio::awaitable<Expected<std::string>> GetSerialNo() override { co_return serialNo; }
  boost::asio::awaitable<Expected<std::string>> GetMAC() override { co_return mac; }
  boost::asio::awaitable<Expected<MgmtAddress>> GetMgmtAddress() override { co_return MgmtAddress{}; }
  boost::asio::awaitable<Expected<void>> SetSystemTime(std::int64_t) override { co_return Expected<void>(); }
  boost::asio::awaitable<boost::json::object> GetRegistrationOptions() override { co_return boost::json::object(); }
  boost::asio::awaitable<Expected<std::string>> GetTopology(std::string) override { co_return std::string("{}"); }
  boost::asio::awaitable<Expected<std::vector<std::string>>> GetOnlineNodeMACList() override {
    co_return std::vector<std::string>();
  }
  std::uint8_t GetMaxParallelTechdump() const override { return 1; }
  boost::asio::awaitable<Expected<std::string>> GetNodeTechDump(Context::Ptr, std::string) override {
    co_return Error("no tech dumps in this test");
  }
  boost::asio::awaitable<Expected<std::vector<std::string>>> Stats(qztypes::ReqMsgStructOnDemandStats,
                                                                  std::vector<std::string>, std::int64_t,
                                                                  std::int64_t) override {
    co_return std::vector<std::string>();
  }
  boost::asio::awaitable<Expected<std::string>> ExecRPC(std::string) override {
    co_return Error("no RPC in this test");
  }
  boost::asio::awaitable<void> EventStreamListener(Context::Ptr c, std::shared_ptr<EventQueue>) override {
    co_await c->Wait();
  }
};

struct FakeSystem : systemInterface {
  std::string GetDeployment() const override { return "onboard"; }
  std::string GetVersion() const override { return "1.4.0-r1"; }
};

}  // namespace dravik::agent::testing

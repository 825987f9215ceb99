#include "main/supervisor.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <malloc.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/constants.hpp"
#include "common/no_throw.hpp"
#include "e2e/e2e.hpp"
#include "logging/logger.hpp"
#include "system/build_settings.hpp"
#include "utils/orbistra/server.hpp"

namespace dravik::entry {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kInitRetryDelay = 5s;
constexpr auto kForcedExitDelay = 10s;
// Bursts (a busy event stream, many calls in flight) leave freed memory in
// the allocator; handing it back now and then keeps a long-running agent at
// its idle size. A trim of the agent's small heap takes microseconds.
constexpr auto kMemoryTrimPeriod = 10s;

const logging::Logger& log() { return logging::GetLogger("main"); }

std::string_view signalName(int signal) {
  switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

// A thread of its own, so that it ends the process even when the I/O thread
// is stuck.
void armForcedExit() {
  std::thread([] {
    std::this_thread::sleep_for(kForcedExitDelay);
    logging::PlainLog("Agent did not exited gracefully after receving the interrupt, Exiting forcefully");
    std::fflush(nullptr);
    std::_Exit(1);
  }).detach();
}

void rethrowEscaped(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> returnFreedMemory() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kMemoryTrimPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    ::malloc_trim(0);
  }
}

asio::awaitable<void> disconnect(std::shared_ptr<agent::Agent> agent, std::string reason) {
  co_await agent->Disconnect(std::move(reason));
}

}  // namespace

Supervisor::Supervisor(config::Configuration& configuration, CommandLine options)
    : signals_(io_, SIGHUP, SIGINT, SIGTERM),
      configuration_(configuration),
      options_(std::move(options)),
      system_(std::make_shared<system::System>()) {}

int Supervisor::Run() {
  asio::co_spawn(io_, watchSignals(), rethrowEscaped);
  asio::co_spawn(io_, loop(), rethrowEscaped);
  asio::co_spawn(io_, returnFreedMemory(), rethrowEscaped);
  io_.run();
  return exitStatus_.value_or(0);
}

void Supervisor::exitWith(int status) {
  exitStatus_ = status;
  io_.stop();
}

asio::awaitable<void> Supervisor::watchSignals() {
  auto [error, signal] = co_await signals_.async_wait(kNoThrow);
  if (error) co_return;
  logging::PlainLog(fmt::format("Received SIGNAL:  {}", signalName(signal)));
  interrupted_ = true;
  if (!current_) {
    exitWith(0);
    co_return;
  }
  asio::co_spawn(io_, disconnect(current_, "Closing due to interrupt SIGNAL"), rethrowEscaped);
  armForcedExit();
}

asio::awaitable<void> Supervisor::loop() {
  std::string token = options_.token;
  // The server's reconnection timing (type 117) arrives on one pass and is
  // meant for the reconnection, which the next pass makes.
  agent::reconnectTiming serverTiming;
  for (;;) {
    if (auto loaded = configuration_.LoadConfig(options_.configPath); !loaded) {
      std::cerr << loaded.error().Message() << std::endl;
      exitWith(2);
      co_return;
    }
    logging::Init(configuration_);
    log().Infof("Configuration Loaded Successfully");

    auto transfers = std::make_shared<orbistra::Server>(orbistra::TransferTLSContext(options_.certsDir));
    auto agent =
        std::make_shared<agent::Agent>(io_.get_executor(), options_.dataDir, options_.certsDir, system_, transfers);
    current_ = agent;
    auto controller = std::make_shared<e2e::E2E>(configuration_.APIServiceURL(), configuration_.GetManagementURL(),
                                                 configuration_.NanoServiceURL(), system_, system::HostPrograms(),
                                                 &configuration_, transfers);

    const auto initialised = co_await agent->Init(configuration_, controller);
    if (!initialised) {
      log().Infof("Will retry in sometime");
      asio::steady_timer pause(io_, kInitRetryDelay);
      co_await pause.async_wait(asio::use_awaitable);
      // A signal during the pause disconnected an agent that never ran:
      // stop here instead of starting another one.
      if (interrupted_) break;
      continue;
    }
    if (agent->State() == agent::kNotConnected) {
      log().Infof("Exiting Agent");
      exitWith(0);
      co_return;
    }

    agent->SetReconnectTiming(serverTiming);
    co_await agent->Run(token);
    serverTiming = agent->ReconnectTiming();
    if (interrupted_) break;
    token.clear();

    if (agent->State() == agent::kNotConnected) {
      current_.reset();
      log().Debugf("Agent is halted due to insufficient credentials, please change and retry");
      co_return;  // only a signal ends the process from here
    }
  }
  logging::PlainLog("Got Interrupt, Exiting...");
  exitWith(1);
}

}  // namespace dravik::entry

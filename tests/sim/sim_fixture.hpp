// A simulator serving from its own thread, and calls against it.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "sim/controller_sim.hpp"

namespace dravik::sim::testing {

// Polls `condition` every few milliseconds for at most `limit`.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 3s) {
  // The condition is tried before the clock is looked at, so it runs at least once even with a
  // limit of zero, and once more after the last sleep.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline boost::json::value ParseJson(const std::string& text) {
  boost::system::error_code error;
  auto value = boost::json::parse(text, error);
  // Marks the test as failed but lets it go on, with a null value as the result.
  if (error) ADD_FAILURE() << "not JSON: " << text.substr(0, 200);
  return value;
}

inline SimOptions Options(std::size_t nodes, std::uint64_t seed = 1) {
  SimOptions options;
  options.nodes = nodes;
  options.seed = seed;
  return options;
}

class SimTest : public ::testing::Test {
 protected:
  // Seed and node count are fixed by default, so tests that pass nothing share the same settings.
  explicit SimTest(SimOptions options = Options(30, 7)) : sim_(std::move(options)) {}

  void SetUp() override {
    auto started = sim_.RunInBackground();
    ASSERT_TRUE(started) << started.error().Message();
  }

  // Asks for the port at call time, so it belongs after SetUp() has started the simulator.
  HttpCall Call(std::string method, std::string target, std::string body = "") const {
    HttpCall call;
    call.port = sim_.Port();
    call.method = std::move(method);
    call.target = std::move(target);
    call.body = std::move(body);
    return call;
  }

  // The JSON answer of a call that must succeed with status 200.
  boost::json::value Json(const HttpCall& call) {
    auto answer = Fetch(call);
    if (!answer) {
      ADD_FAILURE() << call.method << " " << call.target << ": " << answer.error().Message();
      // Becomes a JSON null, which callers can tell from an object or array.
      return nullptr;
    }
    // A wrong status or content type is reported without stopping, and the body is still parsed
    // and returned.
    EXPECT_EQ(answer->status, 200u) << call.target << ": " << answer->body;
    EXPECT_EQ(answer->contentType, "application/json") << call.target;
    return ParseJson(answer->body);
  }

  ControllerSim sim_;
};

}  // namespace dravik::sim::testing

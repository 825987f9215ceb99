// An adapter's tests against the controller simulator over loopback HTTP.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sim/controller_sim.hpp"
#include "tests/e2e/e2e_fixture.hpp"

namespace dravik::e2e::testing {

// The simulator serves on a thread of its own from SetUp on; a fixture
// chooses its mesh with the options it passes.
class ControllerSimTest : public E2ETest {
 protected:
  explicit ControllerSimTest(sim::SimOptions options = {}) : sim(options) {}

  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_TRUE(sim.RunInBackground());
  }

  static sim::SimOptions withNodes(std::size_t nodes) {
    sim::SimOptions options;
    options.nodes = nodes;
    return options;
  }

  // The bodies of the requests for `path` the simulator received, in order.
  std::vector<std::string> bodies(std::string_view path) const {
    std::vector<std::string> seen;
    for (const auto& request : sim.Requests())
      if (request.path == path) seen.push_back(request.body);
    return seen;
  }

  sim::ControllerSim sim;
};

}  // namespace dravik::e2e::testing

// What every row of the work benchmark measures through: the agent process,
// its session at the server's end, the server's role there and the
// controller simulator the agent talks to.
#pragma once

#include <ctime>

#include "bench/server_role.hpp"
#include "bench/session_agent.hpp"
#include "common/error.hpp"
#include "sim/controller_sim.hpp"
#include "sim/mgmt_session.hpp"

namespace dravik::bench {

struct WorkSession {
  AgentProcess& agent;
  sim::MgmtSession& session;
  ServerRole& role;
  sim::ControllerSim& controller;
};

// The agent's CPU time (user + system) so far, in seconds.
inline Expected<double> AgentCpu(const AgentProcess& agent) {
  auto footprint = agent.Read();
  if (!footprint) return footprint.error();
  return footprint->cpuSeconds;
}

// The calling thread's CPU time so far, in seconds: the baselines run on
// the benchmark's own thread, beside simulators that serve from theirs.
inline double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace dravik::bench

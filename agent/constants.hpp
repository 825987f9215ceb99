#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dravik::agent {

// Device type of the agent, sent as "type" in discovery and registration.
inline constexpr std::string_view kAgentType = "Dravik";

inline constexpr std::string_view kStatusFileName = "status.json";

enum State : std::uint8_t {
  kStateNone = 0,
  kNotConnected = 1,
  kDiscovering = 2,
  kDiscoveringUnused = 3,
  kConnecting = 4,
  kConnectingOpen = 5,
  kWaitingForApproval = 6,
  kConnected = 7,
  kDisconnected = 8,
};

// Names published in the status file, by state.
inline constexpr std::array<std::string_view, 9> agentStateNames = {
    "",
    "Not Connected",
    "Discovering Orbistra",
    "Discovering Orbistra",
    "Connecting",
    "Connecting",
    "Waiting For Approval",
    "Connected",
    "Disconnected",
};

inline std::string_view StateName(std::uint8_t state) {
  return state < agentStateNames.size() ? agentStateNames[state] : std::string_view{};
}

}  // namespace dravik::agent

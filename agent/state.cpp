#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/agent.hpp"
#include "agent/constants.hpp"
#include "agent/log.hpp"
#include "agent/status_file.hpp"
#include "common/atomic_file.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Reads the previous record, so that members other programs own survive. A
// corrupt file is removed; whatever could be read from it is kept.
agentStatusStruct loadPreviousStatus(const std::string& path) {
  agentStatusStruct record;
  const auto content = readFile(path);
  if (!content) return record;
  if (auto decoded = decodeStatus(*content, record); !decoded) {
    log().Errorf("{}data:{}", decoded.error(), *content);
    log().Infof("Removing corrupted file{}", path);
    if (::unlink(path.c_str()) != 0)
      log().Errorf("Error while removing file{}remove {}: {}", path, path, std::strerror(errno));
  }
  return record;
}

}  // namespace

std::string Agent::statusFilePath() const { return (std::filesystem::path(DataDir) / kStatusFileName).string(); }

void Agent::setState(std::uint8_t state, std::string_view message, std::string_view errorText) {
  // Every task runs on the I/O thread and nothing below waits, so one change
  // and its status file are written whole before the next.
  state_ = state;
  log().Debugf("Agent state changed to {}", StateName(state));

  const std::string path = statusFilePath();
  agentStatusStruct record = loadPreviousStatus(path);
  record.status = std::string(StateName(state));
  record.message = std::string(message);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  record.ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  if (state == kWaitingForApproval || state == kConnected) {
    record.error.reset();
  } else if (!errorText.empty()) {
    record.error = stateErrorStruct{std::string(errorText)};
  }

  if (auto written = WriteFileAtomically(path, encodeStatus(record), 0644); !written)
    log().Errorf("Error while writing agent state to file. {}", written.error());
}

}  // namespace dravik::agent

/*
 * Runs the agent as a child process for a benchmark: Start() writes its configuration and spawns
 * it, Read() samples memory, threads, descriptors and CPU time from /proc, and Stop() ends and
 * reaps it. They share pid_, which is set to -1 once the child has been collected, so Start() must
 * come first. StrippedSize() stands apart and measures a binary on disk.
 */
#include "bench/session_agent.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/spawn.hpp"

namespace dravik::bench {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// This process's environment without `name`.
std::vector<char*> environmentWithout(std::string_view name) {
  std::vector<char*> kept;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    // The '=' must follow at once: for SSL_CERT_FILE, "SSL_CERT_FILE=x" is dropped but
    // "SSL_CERT_FILES=x" stays. The kept pointers still belong to environ, so the environment must
    // not change while the list is in use.
    if (!(text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=')) kept.push_back(*entry);
  }
  // An environment array ends with a null pointer.
  kept.push_back(nullptr);
  return kept;
}

}  // namespace

// Keeps the agent from outliving its owner; this can block for 15 seconds before the kill, and
// does nothing when no child is left.
AgentProcess::~AgentProcess() { Stop(std::chrono::seconds(15)); }

Expected<void> AgentProcess::Start(const AgentSetup& setup) {
  const fs::path config = setup.dir / "config.yml";
  const fs::path data = setup.dir / "data";
  const fs::path certs = setup.dir / "certs";
  log_ = setup.dir / "agent.log";
  output_ = setup.dir / "agent.out";
  std::error_code error;
  fs::create_directories(data, error);
  fs::create_directories(certs, error);
  if (error) return Errorf("{}: {}", setup.dir.string(), error.message());
  // The temporary stream closes at the end of this statement, so the file is on hand in full
  // before the agent starts.
  std::ofstream(config) << "management:\n"
                        << "  url: " << setup.managementURL << "\n"
                        << "  enabled: true\n"
                        << "connectionTimeoutInSec:\n  short: 1\n  long: 5\n  retryCount: 3\n"
                        << "apiServiceURL: " << setup.apiServiceURL << "\n"
                        << "log:\n  file: " << log_.string() << "\n  level: info\n";
  // The agent runs as a service does on the device: a shell's SSL_CERT_FILE
  // would make it load that whole bundle of roots instead of reading the
  // system's roots as it needs them.
  const auto environment = environmentWithout("SSL_CERT_FILE");
  auto pid = Spawn({setup.binary.string(), "-c", config.string(), "-d", data.string(), "-certs", certs.string()},
                   output_, false, environment.data());
  if (!pid) return pid.error();
  pid_ = *pid;
  return {};
}

bool AgentProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Zero means the child still runs. Otherwise it has been reaped or is not there, and pid_ is
  // cleared so that no later signal hits a process that got the same number.
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

Expected<Footprint> AgentProcess::Read() const {
  const fs::path proc = fs::path("/proc") / std::to_string(pid_);
  Footprint footprint;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    // std::stol skips the blanks after the label and stops at the unit.
    if (line.starts_with("VmRSS:")) footprint.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) footprint.peakRssKiB = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) footprint.anonKiB = std::stol(line.substr(8));
    if (line.starts_with("RssFile:")) footprint.fileKiB = std::stol(line.substr(8));
    if (line.starts_with("Threads:")) footprint.threads = std::stol(line.substr(8));
  }
  // With an error code, a process that goes away during the listing ends the loop instead of
  // throwing.
  std::error_code listError;
  for (fs::directory_iterator entry(proc / "fd", listError), end; !listError && entry != end;
       entry.increment(listError))
    ++footprint.descriptors;
  std::ifstream rollup(proc / "smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name(line.data(), colon);
    if (name == "Pss") footprint.pssKiB = std::stol(line.substr(colon + 1));
    // Private memory is the sum of two lines, hence the addition.
    if (name == "Private_Clean" || name == "Private_Dirty") footprint.privateKiB += std::stol(line.substr(colon + 1));
  }
  std::ifstream statFile(proc / "stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are plain.
  const auto close = stat.rfind(')');
  // An exited process that is not yet reaped has no VmRSS line, so it is reported as gone too.
  if (footprint.rssKiB == 0 || close == std::string::npos) return Errorf("no process {}", pid_);
  // The last ')' ends the name even if the name contains one; two characters on, past the blank,
  // field 3 begins.
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // Fields 14 (utime) and 15 (stime), counted from the pid as field 1.
  if (values.size() < 13) return Errorf("short /proc/{}/stat", pid_);
  // The values start at field 3, so field n is at index n - 3: 14 at 11 and 15 at 12. With 100
  // ticks a second, 250 + 50 ticks make 3 seconds.
  const double ticks = std::stod(values[11]) + std::stod(values[12]);
  footprint.cpuSeconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  return footprint;
}

Expected<void> AgentProcess::ResetPeak() const {
  const fs::path clearRefs = fs::path("/proc") / std::to_string(pid_) / "clear_refs";
  std::ofstream file(clearRefs);
  // On Linux this sets VmHWM back to the current resident size, so a later Read() gives the peak
  // since this call.
  file << "5";
  // Closing flushes the buffer, so a refused write shows in the stream's state only after it.
  file.close();
  if (!file) return Errorf("{}: cannot write", clearRefs.string());
  return {};
}

// Returns how long the agent took to exit after SIGTERM, to within the 10 ms poll, or nothing when
// it was not running or had to be killed.
std::optional<std::chrono::milliseconds> AgentProcess::Stop(std::chrono::milliseconds limit) {
  if (!Running()) return std::nullopt;
  const auto start = Clock::now();
  kill(pid_, SIGTERM);
  while (Clock::now() - start < limit) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = status;
      pid_ = -1;
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the killed child is reaped, so no zombie stays behind.
  waitpid(pid_, &status, 0);
  exitStatus_ = status;
  pid_ = -1;
  return std::nullopt;
}

Expected<std::uintmax_t> StrippedSize(const fs::path& binary, const fs::path& scratch) {
  const fs::path copy = scratch / (binary.filename().string() + ".stripped");
  // Strips into a copy, leaving the measured binary as it was.
  auto pid = Spawn({"strip", "-o", copy.string(), binary.string()}, scratch / "strip.out", true);
  if (!pid) return pid.error();
  int status = 0;
  waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Errorf("strip {} failed", binary.string());
  std::error_code error;
  const auto size = fs::file_size(copy, error);
  if (error) return Errorf("{}: {}", copy.string(), error.message());
  return size;
}

}  // namespace dravik::bench

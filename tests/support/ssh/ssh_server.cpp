/*
 * Runs a private sshd on a loopback port and makes the keys it needs. The SshServer constructor
 * writes a host key and a configuration, then starts sshd on a port picked by freeLoopbackPort and
 * polls until a connection succeeds, so the server is reachable once the constructor returns. Key
 * generation goes through runProcess, while the server itself is a BackgroundProcess that lives as
 * long as process_. sshdProcessAbove stands apart and searches a process's ancestors for an sshd.
 */
#include "tests/support/ssh/ssh_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dravik::sshtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
// sshd refuses to start without its privilege separation directory.
constexpr const char* kPrivilegeSeparationDirectory = "/run/sshd";
// Counts for one attempt, so three failing attempts can take about 30 seconds.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr int kStartAttempts = 3;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
      throw std::runtime_error("socket failed");
    }
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(unsigned int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool accepts(unsigned int port) {
  const Socket socket;
  const sockaddr_in address = loopback(port);
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A file that cannot be opened reads as an empty text.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket
// closes on return, so the port is merely free at that moment and the caller must be ready to try
// another.
unsigned int freeLoopbackPort() {
  const Socket socket;
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free loopback port");
  }
  return ntohs(address.sin_port);
}

std::string generateHostKey(const std::string& privateKeyFile) {
  return generateKeyPair(privateKeyFile, {"-t", "ed25519"});
}

std::string generateKeyPair(const std::string& privateKeyFile, const std::vector<std::string>& kind) {
  ProcessRequest request;
  request.argv = {"ssh-keygen", "-q", "-N", "", "-C", "", "-f", privateKeyFile};
  // Goes in right after "-q": for a host key the command begins ssh-keygen -q -t ed25519 -N.
  request.argv.insert(request.argv.begin() + 2, kind.begin(), kind.end());
  request.environment = environmentWithout({});
  request.timeout = std::chrono::seconds(20);
  const ProcessResult result = runProcess(request);
  // Covers a timeout too, since a killed process has exit status -1.
  if (result.exitStatus != 0) {
    throw std::runtime_error("ssh-keygen failed: " + result.err);
  }
  // The .pub line holds type, key and comment. Keeping the first two words drops the comment and
  // the newline, so the result can end a known-hosts line.
  std::istringstream publicKey(readFile(privateKeyFile + ".pub"));
  std::string type, key;
  publicKey >> type >> key;
  return type + " " + key;
}

SshServer::SshServer(const std::string& directory, const std::vector<std::string>& settings) {
  ::mkdir(kPrivilegeSeparationDirectory, 0755);
  const std::string keyFile = directory + "/host_ed25519";
  hostKey_ = generateHostKey(keyFile);
  const std::string configFile = directory + "/sshd_config";
  std::ofstream config(configFile);
  // sshd keeps the first value it reads of a setting: the caller's go first.
  for (const std::string& setting : settings) {
    config << setting << "\n";
  }
  config << "ListenAddress 127.0.0.1\n"
         << "HostKey " << keyFile << "\n"
         << "PidFile " << directory << "/sshd.pid\n"
         << "Subsystem sftp " << kSftpServer << "\n"
         << "PasswordAuthentication yes\n"
         << "KbdInteractiveAuthentication no\n"
         << "UsePAM no\n";
  // Flushes the settings to disk before sshd reads them.
  config.close();
  const std::string logFile = directory + "/sshd.log";

  // Another process may take the chosen port before sshd binds it: then sshd
  // exits, and a new port is tried.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = freeLoopbackPort();
    // With -D sshd stays in the foreground, so the pid being watched is the server's own;
    // otherwise running() would see the launcher exit. With -e it logs to standard error, which
    // goes to logFile.
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kSshd, "-D", "-e", "-f", configFile, "-p", std::to_string(port_)}, logFile);
    const Clock::time_point deadline = Clock::now() + kStartLimit;
    while (process_->running() && Clock::now() < deadline) {
      if (accepts(port_)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stops a server that is still not answering before the next attempt truncates the same log;
    // the error below therefore shows the last attempt's log.
    process_.reset();
  }
  throw std::runtime_error("sshd did not start; its log: " + readFile(logFile));
}

pid_t sshdProcessAbove(pid_t pid) {
  while (pid > 1) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
      return -1;
    }
    // The program name may itself contain spaces and parentheses, so it ends at the last ')' of
    // the line.
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      return -1;
    }
    // Compares a prefix, so a name such as "sshd-session" matches as well.
    if (line.compare(open + 1, 4, "sshd") == 0) {
      return pid;
    }
    // Skips ") " to reach the state and the parent's pid: "812 (sh) S 640 ..." leaves "S 640 ...",
    // and the search goes on at 640.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state >> pid;
  }
  return -1;
}

std::string SshServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace dravik::sshtest

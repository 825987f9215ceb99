/*
 * Dials the host, hands the socket to libssh, checks the host key, logs in and runs one command
 * line on one channel, leaving output and error in outcome_. Two descriptors share the one socket:
 * socket_, owned by the job, and a duplicate that libssh works on. Abandon acts through socket_
 * while Run may be blocked inside libssh. The mutex guards socket_ and abandoned_ but not
 * outcome_, which Run writes without it.
 */
#include "system/ssh_remote_command.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include <libssh/callbacks.h>

#include "common/errno_text.hpp"
#include "logging/logger.hpp"
#include "system/exec_command.hpp"
#include "system/exit_status_text.hpp"
#include "system/log.hpp"
#include "system/ssh_host_key.hpp"
#include "system/tcp_dial.hpp"

namespace dravik::system {
namespace {

// libssh's own time limit (the connection's) would otherwise also end a
// command that runs longer.
constexpr int kNoTimeLimit = -1;
constexpr std::size_t kReadChunk = 64 * 1024;

// The signal names of the SSH protocol, by number.
constexpr std::array<std::pair<std::string_view, int>, 13> kSignalNumbers = {{
    {"HUP", 1},
    {"INT", 2},
    {"QUIT", 3},
    {"ILL", 4},
    {"ABRT", 6},
    {"FPE", 8},
    {"KILL", 9},
    {"USR1", 10},
    {"SEGV", 11},
    {"USR2", 12},
    {"PIPE", 13},
    {"ALRM", 14},
    {"TERM", 15},
}};

// As a local program's death by that signal is reported.
std::string remoteSignalText(std::string_view name, bool coreDumped) {
  // A name the table lacks is kept as the host sent it: "XYZ" gives "signal: XYZ".
  std::string text = "signal: " + std::string(name);
  for (const auto& [known, number] : kSignalNumbers)
    if (known == name) text = "signal: " + signalName(number);
  if (coreDumped) text += " (core dumped)";
  return text;
}

// libssh expands "%" sequences in a known-hosts path.
std::string percentEscaped(const std::string& path) {
  // The path /etc/a%b becomes /etc/a%%b, which libssh turns back into the real one.
  std::string escaped;
  for (const char c : path) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

// Duplicates of one socket share device and inode; a number already closed makes fstat fail and
// counts as different.
bool sameSocket(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// One session channel running the command, with the callbacks that see what
// reading standard output does not: standard error and a death by signal.
class commandChannel {
 public:
  explicit commandChannel(ssh_session session) : session_(session), channel_(ssh_channel_new(session)) {
    // libssh keeps the address of callbacks_ and of this object, hence no copying. Both stay valid
    // until the destructor has freed the channel.
    callbacks_.userdata = this;
    callbacks_.channel_data_function = discardStandardError;
    callbacks_.channel_exit_signal_function = rememberSignal;
    ssh_callbacks_init(&callbacks_);
  }
  ~commandChannel() {
    if (!channel_) return;
    ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  commandChannel(const commandChannel&) = delete;
  commandChannel& operator=(const commandChannel&) = delete;

  Expected<void> Open() {
    if (!channel_ || ssh_channel_open_session(channel_) != SSH_OK) return Error(ssh_get_error(session_));
    // Set before the command is requested, so that no standard error or exit signal can arrive
    // without a callback to take it.
    if (ssh_set_channel_callbacks(channel_, &callbacks_) != SSH_OK) return Error(ssh_get_error(session_));
    return {};
  }

  e2e::CmdOutput Execute(const std::string& line) {
    e2e::CmdOutput result;
    if (ssh_channel_request_exec(channel_, line.c_str()) != SSH_OK) {
      result.error = Errorf("process finished with error {}", ssh_get_error(session_));
      return result;
    }
    if (auto collected = collect(result.output); !collected) {
      result.error = collected.error();
      return result;
    }
    if (auto ended = howItEnded(); !ended) result.error = ended.error();
    return result;
  }

 private:
  // Standard output up to the cap; beyond it the run fails and the caller
  // closes the channel, which the program notices on its next write.
  Expected<void> collect(std::string& output) {
    for (;;) {
      const std::size_t had = output.size();
      // Room for one byte past the cap tells a full output from an oversized one: with exactly
      // kMaxCommandOutput bytes held, room is 1; a read of 0 then succeeds, while a read of 1
      // fails and the extra byte is trimmed off.
      const std::size_t room = std::min(kReadChunk, kMaxCommandOutput + 1 - had);
      output.resize(had + room);
      const int n =
          ssh_channel_read_timeout(channel_, output.data() + had, static_cast<std::uint32_t>(room), 0, kNoTimeLimit);
      // Cuts off the unfilled part; a negative n counts as 0, so an error adds no zero bytes to
      // the output.
      output.resize(had + static_cast<std::size_t>(std::max(n, 0)));
      if (n == SSH_ERROR) return Errorf("process finished with error {}", ssh_get_error(session_));
      if (n == 0) return {};
      if (output.size() > kMaxCommandOutput) {
        output.resize(kMaxCommandOutput);
        return Errorf("process finished with error standard output exceeds {} bytes", kMaxCommandOutput);
      }
    }
  }

  // Call after collect has seen the end of output. A negative status means the host sent none, as
  // after a death by signal, so the signal is looked at next and a connection error only then.
  // Status 3 gives "process finished with error exit status 3".
  Expected<void> howItEnded() {
    const int status = ssh_channel_get_exit_status(channel_);
    if (status == 0) return {};
    if (status > 0) return Errorf("process finished with error exit status {}", status);
    if (!signal_.empty()) return Errorf("process finished with error {}", remoteSignalText(signal_, coreDumped_));
    if (ssh_get_error_code(session_) != SSH_NO_ERROR)
      return Errorf("process finished with error {}", ssh_get_error(session_));
    return Error("process finished with error the remote command ended without an exit status");
  }

  // Left unread, standard error would take up the channel's window and,
  // with it, the program's standard output.
  static int discardStandardError(ssh_session, ssh_channel, void*, uint32_t length, int isStandardError, void*) {
    // The return value is the count of bytes taken: all of standard error is dropped, while 0
    // leaves standard output buffered for the read in collect.
    return isStandardError ? static_cast<int>(length) : 0;
  }

  static void rememberSignal(ssh_session, ssh_channel, const char* signal, int core, const char*, const char*,
                             void* self) {
    auto& channel = *static_cast<commandChannel*>(self);
    // Empty means no signal to howItEnded, so a missing name falls through to its later cases.
    channel.signal_ = signal ? signal : "";
    channel.coreDumped_ = core != 0;
  }

  ssh_session session_;
  ssh_channel channel_;
  ssh_channel_callbacks_struct callbacks_{};
  std::string signal_;
  bool coreDumped_ = false;
};

}  // namespace

// The SSH connection, on a duplicate of the agent's socket.
class remoteCommand::connection {
 public:
  connection() : session_(ssh_new()) {}
  ~connection() {
    if (!session_) return;
    ssh_disconnect(session_);
    ssh_free(session_);
    // libssh closes the socket it was given after some failures and leaves
    // it open otherwise; the agent's own descriptor tells which: while it is
    // open, the socket cannot be replaced by another under the same number.
    if (socket_ >= 0 && sameSocket(socket_, ours_)) ::close(socket_);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  ssh_session Session() const { return session_; }

  Expected<void> Use(int ours) {
    ours_ = ours;
    // A duplicate refers to the same socket, so a shutdown through ours reaches libssh's calls,
    // while a close by libssh leaves our number taken.
    socket_ = ::fcntl(ours, F_DUPFD_CLOEXEC, 0);
    if (socket_ < 0) return Errorf("dup: {}", ErrnoText(errno));
    if (ssh_options_set(session_, SSH_OPTIONS_FD, &socket_) != SSH_OK) return Error(ssh_get_error(session_));
    return {};
  }

 private:
  ssh_session session_;
  int ours_ = -1;
  int socket_ = -1;
};

remoteCommand::remoteCommand(sshTarget target, std::string line, std::string loggedLine)
    : target_(std::move(target)), line_(std::move(line)), loggedLine_(std::move(loggedLine)) {}

remoteCommand::~remoteCommand() { closeSocket(); }

void remoteCommand::Run() {
  {
    // The inner block ends the connection before closeSocket: its destructor compares the
    // duplicate with socket_, which must still be open then.
    connection to;
    if (auto connected = connect(to); !connected) {
      if (!abandoned()) log().Errorf("unable to connect: {}", connected.error());
      outcome_.error = connected.error();
    } else {
      // Declared after the connection, so it is destroyed first: the channel must be freed while
      // its session exists.
      commandChannel channel(to.Session());
      if (auto opened = channel.Open(); !opened) {
        if (!abandoned()) log().Errorf("unable to create SSH session: {}", opened.error());
        outcome_.error = opened.error();
      } else {
        log().Debugf("SSH Session Established Successfully");
        outcome_ = channel.Execute(line_);
        if (outcome_.error && !abandoned())
          log().Errorf("Error while executing command {} on host {}", loggedLine_, *outcome_.error);
      }
    }
  }
  closeSocket();
}

void remoteCommand::Abandon() {
  // One lock covers flag and socket: if adopt came first, its socket is shut down here; if not,
  // adopt sees the flag and refuses. Without it a connection could slip between the two and run
  // on.
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

Expected<void> remoteCommand::connect(connection& to) {
  if (!to.Session()) return Error("cannot create an SSH session");
  const auto address = numericAddress(target_.host, target_.port);
  if (!address) return address.error();
  const int fd = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: {}", ErrnoText(errno));
  // Until adopted, the descriptor is closed here; afterwards closeSocket does it, so the returns
  // below leave it alone.
  if (!adopt(fd)) {
    ::close(fd);
    return Error("abandoned");
  }
  if (auto connected = connectWithin(fd, *address, target_.connectTimeout); !connected) return connected.error();
  // The exchange is short messages, each awaited by the other side.
  const int noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

  const auto session = to.Session();
  // Only what the agent is told counts: no ssh_config, no system-wide
  // known-hosts file.
  const int processConfig = 0;
  // libssh reads these options through pointers to unsigned int and long, so the types of the
  // locals must match.
  const unsigned int port = target_.port;
  const long timeLimit = static_cast<long>(target_.connectTimeout.count());
  const std::string knownHosts = percentEscaped(target_.knownHostsFile);
  const bool set = ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) == SSH_OK &&
                   ssh_options_set(session, SSH_OPTIONS_HOST, target_.host.c_str()) == SSH_OK &&
                   ssh_options_set(session, SSH_OPTIONS_PORT, &port) == SSH_OK &&
                   ssh_options_set(session, SSH_OPTIONS_USER, target_.user.c_str()) == SSH_OK &&
                   ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) == SSH_OK &&
                   ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
                   ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeLimit) == SSH_OK;
  if (!set) return Errorf("invalid SSH settings: {}", ssh_get_error(session));
  // ssh_connect then uses this connected socket instead of dialing; host and port still serve the
  // known-hosts lookup.
  if (auto used = to.Use(fd); !used) return used.error();

  if (ssh_connect(session) != SSH_OK) return Errorf("ssh handshake with {}: {}", address->text, ssh_get_error(session));
  if (auto known = verifyHostKey(session, address->text, target_.knownHostsFile); !known) return known.error();
  // The null user name selects the one set in the options. A partial success counts as failure,
  // since no other method is tried.
  switch (ssh_userauth_publickey(session, nullptr, target_.key.get())) {
    case SSH_AUTH_SUCCESS: return {};
    case SSH_AUTH_PARTIAL:
      return Errorf("login as {} on {}: the host asks for further methods", target_.user, address->text);
    case SSH_AUTH_DENIED:
      return Errorf("login as {} on {} refused: the host does not accept the key", target_.user, address->text);
    default: return Errorf("login as {} on {}: {}", target_.user, address->text, ssh_get_error(session));
  }
}

bool remoteCommand::adopt(int socket) {
  std::lock_guard lock(mutex_);
  if (abandoned_) return false;
  socket_ = socket;
  return true;
}

bool remoteCommand::abandoned() {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void remoteCommand::closeSocket() {
  // The lock keeps Abandon from shutting down a number just closed, and -1 makes the second call,
  // from the destructor, do nothing.
  std::lock_guard lock(mutex_);
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

}  // namespace dravik::system

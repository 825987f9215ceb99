/*
 * Brings up an SFTP session in a fixed order: parse the address, find the known-hosts file,
 * connect, check the host key, log in, start SFTP. Each step returns at the first error and leaves
 * the handles created so far in the object, where close or the destructor frees them. The session
 * handle is therefore still valid when the error text is read from it.
 */
#include "sftp_connection.hpp"

#include "known_hosts.hpp"
#include "server_address.hpp"

namespace dravik::dropcheck {
namespace {

// libssh expands "%" sequences in known-hosts paths; a home directory may
// contain a literal one.
std::string escapePercent(const std::string& path) {
  std::string escaped;
  // Doubles each percent sign: "/srv/50%" becomes "/srv/50%%", which libssh turns back into the
  // real path.
  for (const char c : path) {
    escaped += c;
    if (c == '%') {
      escaped += '%';
    }
  }
  return escaped;
}

}  // namespace

SftpConnection::~SftpConnection() { close(); }

MaybeError SftpConnection::open(const std::string& server, const std::string& user, const std::string& password) {
  // Host key verification is the last step of connect, so the password is not sent to a server
  // whose key was refused.
  if (MaybeError error = connect(server, user)) {
    return error;
  }
  // The null user name makes libssh use the one set in the session options by connect.
  const int auth = ssh_userauth_password(ssh_, nullptr, password.c_str());
  if (auth != SSH_AUTH_SUCCESS) {
    // The server accepted the password but wants another method too. No other is offered here, so
    // this is a failure.
    return Error{std::string("password authentication failed: ") +
                 (auth == SSH_AUTH_PARTIAL ? "the server asks for further methods" : ssh_get_error(ssh_))};
  }
  sftp_ = sftp_new(ssh_);
  if (sftp_ == nullptr) {
    return Error{std::string("cannot open the SFTP channel: ") + ssh_get_error(ssh_)};
  }
  if (sftp_init(sftp_) != SSH_OK) {
    return Error{std::string("cannot start SFTP: ") + ssh_get_error(ssh_)};
  }
  return std::nullopt;
}

MaybeError SftpConnection::connect(const std::string& server, const std::string& user) {
  const Expected<ServerAddress> address = parseServerAddress(server);
  if (!address) {
    return address.error();
  }
  const Expected<std::string> knownHosts = knownHostsFile();
  if (!knownHosts) {
    return knownHosts.error();
  }

  ssh_ = ssh_new();
  if (ssh_ == nullptr) {
    return Error{"cannot create an SSH session"};
  }
  // Only what this program is told counts: no ssh_config, no system-wide
  // known-hosts file. The host goes first because libssh takes a "user@"
  // prefix of it as the user name, which the explicit user then replaces.
  const bool processConfig = false;
  // Only libssh gets the escaped form; verifyHostKey takes the plain path, because it creates the
  // directory and writes messages with it.
  const std::string escapedKnownHosts = escapePercent(*knownHosts);
  // The chain stops at the first option refused, so the message read below belongs to that one.
  const bool optionsSet = ssh_options_set(ssh_, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) == SSH_OK &&
                          ssh_options_set(ssh_, SSH_OPTIONS_HOST, address->host.c_str()) == SSH_OK &&
                          ssh_options_set(ssh_, SSH_OPTIONS_PORT, &address->port) == SSH_OK &&
                          ssh_options_set(ssh_, SSH_OPTIONS_USER, user.c_str()) == SSH_OK &&
                          ssh_options_set(ssh_, SSH_OPTIONS_KNOWNHOSTS, escapedKnownHosts.c_str()) == SSH_OK &&
                          ssh_options_set(ssh_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK;
  if (!optionsSet) {
    return Error{std::string("invalid connection settings: ") + ssh_get_error(ssh_)};
  }
  if (ssh_connect(ssh_) != SSH_OK) {
    return Error{std::string("cannot connect to ") + server + ": " + ssh_get_error(ssh_)};
  }
  return verifyHostKey(ssh_, *knownHosts, server);
}

void SftpConnection::close() {
  if (sftp_ != nullptr) {
    // The SFTP session runs over a channel of the SSH session and has to go first. Resetting both
    // pointers makes a second close harmless, as when the destructor follows an explicit call.
    sftp_free(sftp_);
    sftp_ = nullptr;
  }
  if (ssh_ != nullptr) {
    ssh_disconnect(ssh_);
    ssh_free(ssh_);
    ssh_ = nullptr;
  }
}

}  // namespace dravik::dropcheck

#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <string>

#include "error.hpp"

namespace dravik::dropcheck {

// One SSH connection with one SFTP session on it. Closing (explicitly or by
// destruction) ends the SFTP session first, then the SSH connection.
class SftpConnection {
 public:
  SftpConnection() = default;
  ~SftpConnection();
  SftpConnection(const SftpConnection&) = delete;
  SftpConnection& operator=(const SftpConnection&) = delete;

  // Connects to `server` ("host:port"), verifies its host key against the
  // user's known-hosts file, logs in with the password as the only method and
  // starts SFTP with default settings. No time limit is set.
  MaybeError open(const std::string& server, const std::string& user, const std::string& password);

  sftp_session client() const { return sftp_; }

  void close();

 private:
  MaybeError connect(const std::string& server, const std::string& user);

  ssh_session ssh_ = nullptr;
  sftp_session sftp_ = nullptr;
};

}  // namespace dravik::dropcheck

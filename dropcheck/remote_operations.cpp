/*
 * Carries out the work on an SFTP session that is already started: making a directory, probing it
 * for write access and uploading a file. Remote and local handles are held by owners that close
 * them on every return path, while failures come back as text taken from libssh or errno. The
 * session is borrowed and must outlive each call, as closing a remote handle also goes through it.
 */
#include "remote_operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "paths.hpp"

namespace dravik::dropcheck {
namespace {

constexpr const char* kTempFileName = "tempfile.tmp";
// The server's umask decides the final modes, as for any new file or directory.
constexpr mode_t kNewDirectoryMode = 0777;
constexpr mode_t kNewFileMode = 0666;
// Creates the file or empties an existing one, so no tail of longer old content survives a shorter
// upload.
constexpr int kCreateForWriting = O_WRONLY | O_CREAT | O_TRUNC;
// Every SFTP server must accept writes of this size.
constexpr std::size_t kChunkSize = 32 * 1024;

struct RemoteFileCloser {
  // Drops the result of closing, which suits early returns that already carry an error. Where the
  // result matters, the handle is released and closed by hand.
  void operator()(sftp_file file) const { sftp_close(file); }
};
using RemoteFile = std::unique_ptr<sftp_file_struct, RemoteFileCloser>;

class LocalFile {
 public:
  // Takes ownership of the descriptor. A negative one from a failed open is allowed: get() exposes
  // it for the check and the destructor skips it.
  explicit LocalFile(int descriptor) : descriptor_(descriptor) {}
  ~LocalFile() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// Prefers the session's message and falls back to the numeric SFTP code when there is none. Call
// it right after the failing operation, since a later libssh call may replace both.
std::string sftpError(sftp_session client) {
  const char* text = ssh_get_error(client->session);
  if (text != nullptr && *text != '\0') {
    return text;
  }
  return "SFTP error " + std::to_string(sftp_get_error(client));
}

MaybeError copyInto(sftp_file remote, const LocalFile& local, const std::string& localFile, sftp_session client) {
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    const ssize_t got = ::read(local.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) {
        continue;
      }
      return Error{"read " + localFile + ": " + std::strerror(errno)};
    }
    if (got == 0) {
      return std::nullopt;
    }
    // A write may take less than it was offered. If 32768 bytes were read and 20000 accepted, the
    // next round sends the remaining 12768 from offset 20000. A result of 0 is treated as an
    // error, or the loop would never end.
    for (std::size_t sent = 0; sent < static_cast<std::size_t>(got);) {
      const ssize_t written = sftp_write(remote, buffer.data() + sent, static_cast<std::size_t>(got) - sent);
      if (written <= 0) {
        return Error{sftpError(client)};
      }
      sent += static_cast<std::size_t>(written);
    }
  }
}

}  // namespace

MaybeError createDirectory(sftp_session client, const std::string& remotePath) {
  // Uses lstat, so a symbolic link counts as existing even if its target is missing. The
  // attributes are allocated by libssh and must be freed here.
  if (sftp_attributes attributes = sftp_lstat(client, remotePath.c_str()); attributes != nullptr) {
    sftp_attributes_free(attributes);
    return std::nullopt;
  }
  if (sftp_mkdir(client, remotePath.c_str(), kNewDirectoryMode) != SSH_OK) {
    return Error{"failed to create directory: " + sftpError(client)};
  }
  return std::nullopt;
}

MaybeError validateWritePermission(sftp_session client, const std::string& remotePath) {
  if (MaybeError error = createDirectory(client, remotePath)) {
    return Error{"failed to create directory: " + error->text};
  }
  // Cleaning removes a doubled slash: "/" as the remote path gives "/tempfile.tmp" and "in/" gives
  // "in/tempfile.tmp".
  const std::string tempPath = cleanPath(remotePath + "/" + kTempFileName);
  const RemoteFile file(sftp_open(client, tempPath.c_str(), kCreateForWriting, kNewFileMode));
  if (!file) {
    return Error{"failed to create temporary file in directory: " + sftpError(client)};
  }
  // The handle stays open until after the removal; it closes on the way out.
  if (sftp_unlink(client, tempPath.c_str()) != SSH_OK) {
    return Error{"failed to remove temporary file: " + sftpError(client)};
  }
  return std::nullopt;
}

MaybeError uploadFile(sftp_session client, const std::string& remotePath, const std::string& localFile) {
  // Opened before the remote file, so an unreadable local file leaves the remote one untouched
  // instead of emptied.
  const LocalFile local(::open(localFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (local.get() < 0) {
    return Error{"open " + localFile + ": " + std::strerror(errno)};
  }
  // Joined as typed: the caller's path is not second-guessed.
  const std::string remoteName = remotePath + "/" + baseName(localFile);
  RemoteFile remote(sftp_open(client, remoteName.c_str(), kCreateForWriting, kNewFileMode));
  if (!remote) {
    return Error{sftpError(client)};
  }
  if (MaybeError error = copyInto(remote.get(), local, localFile, client)) {
    return error;
  }
  // The server may report a failure only when the file is closed; that must
  // not pass for a completed upload.
  if (sftp_close(remote.release()) != SSH_OK) {
    return Error{"close " + remoteName + ": " + sftpError(client)};
  }
  return std::nullopt;
}

}  // namespace dravik::dropcheck

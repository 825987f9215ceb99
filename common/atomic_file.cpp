/*
 * Replaces a file by filling a temporary one in the same directory and renaming it over the
 * target. Create() comes first, then any number of Write() calls, then one Commit(). The object
 * owns both the descriptor and the temporary name, and its destructor releases whichever is still
 * held, so an early error return needs no cleanup of its own.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "common/errno_text.hpp"
#include "common/file_descriptor.hpp"

namespace dravik {
namespace {

// Replacing a symbolic link by rename() would turn it into a plain file.
std::string resolvedTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  // realpath() allocates its result with malloc, hence the free() deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

// "/etc/a.conf" gives "/etc", "/a" gives "/" and a bare "a.conf" gives ".".
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename itself survive a power loss; best effort, the new content
// is in place either way.
void syncDirectory(const std::string& directory) {
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// A name no other file beside `target` has: created exclusively, so that
// nothing planted under the name (a link, say) is ever written through.
// Created with `mode`, which the kernel lessens by the file-creation mask.
int createBeside(const std::string& target, mode_t mode, std::string& name) {
  thread_local std::mt19937_64 random(std::random_device{}());
  const std::string directory = directoryOf(target);
  // Without a slash rfind() returns npos, and adding 1 wraps it to 0, which takes the whole name.
  const auto base = target.substr(target.rfind('/') + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = fmt::format("{}/.{}.{:012x}", directory, base, random() & 0xffffffffffffULL);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name already in use is worth another try. Any other failure returns at once with
    // errno intact for the caller's message.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

AtomicFile::AtomicFile(std::string path, std::string target, std::string temporary, int fd)
    : path_(std::move(path)), target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

// The source is left with no descriptor and an empty name, so its destructor neither closes nor
// removes what now belongs here.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Expected<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode, NewFileMode rule) {
  std::string target = resolvedTarget(path);
  std::optional<mode_t> kept;
  // Keeps the permission, set-id and sticky bits and drops the file type.
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept = st.st_mode & 07777;

  std::string temporary;
  const int fd = createBeside(target, mode, temporary);
  if (fd < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  AtomicFile file(path, std::move(target), std::move(temporary), fd);
  // fchmod() is not subject to the umask. With umask 022 a new file asked for as 0666 ends up 0666
  // under `exact`, but stays 0644 under `lessUmask`.
  if (kept || rule == NewFileMode::exact) {
    if (::fchmod(fd, kept.value_or(mode)) != 0) return Errorf("chmod {}: {}", path, ErrnoText(errno));
  }
  return file;
}

Expected<void> AtomicFile::Write(std::string_view piece) {
  // write() may take only part of the data: if 4 of 10 bytes go out, the next round sends the
  // other 6.
  while (!piece.empty()) {
    const ssize_t written = ::write(fd_, piece.data(), piece.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return Errorf("write {}: {}", path_, ErrnoText(errno));
    piece.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Expected<void> AtomicFile::Commit(bool durable) {
  if (durable && ::fsync(fd_) != 0) return Errorf("write {}: {}", path_, ErrnoText(errno));
  // The member is cleared before the result is known, so the destructor cannot close the same
  // number again even when close() fails.
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) return Errorf("write {}: {}", path_, ErrnoText(errno));
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return Errorf("write {}: {}", path_, ErrnoText(errno));
  // After the rename the temporary name is no longer ours to unlink; until then a failure leaves
  // it set for the destructor.
  temporary_.clear();
  if (durable) syncDirectory(directoryOf(target_));
  return {};
}

Expected<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  auto file = AtomicFile::Create(path, mode, NewFileMode::exact);
  if (!file) return Errorf("write {}: {}", path, file.error());
  if (auto written = file->Write(content); !written) return written;
  return file->Commit(true);
}

}  // namespace dravik

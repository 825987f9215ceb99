/*
 * Reads a whole file into memory, up to a limit the caller sets. Both public functions open the
 * path, leave the reading to readOpened and report failures with the path and the system's reason;
 * the second also refuses whatever is not a regular file before it reads.
 */
#include "common/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.hpp"
#include "common/file_descriptor.hpp"

namespace dravik {

namespace {

Expected<std::string> readOpened(const FileDescriptor& file, const std::string& path, std::size_t limit) {
  std::string text;
  char piece[16 * 1024];
  // Counts the bytes read, not a reported size, so a growing file is bounded too. With a limit of
  // 10, a file of 10 bytes is returned at the next, empty read; one of 11 ends the loop and fails.
  while (text.size() <= limit) {
    const ssize_t got = ::read(file.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Errorf("read {}: {}", path, ErrnoText(errno));
    if (got == 0) return text;
    text.append(piece, static_cast<std::size_t>(got));
  }
  return Errorf("read {}: larger than {} bytes", path, limit);
}

}  // namespace

Expected<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  return readOpened(file, path, limit);
}

Expected<std::string> ReadSmallRegularFile(const std::string& path, std::size_t limit) {
  // Non-blocking, so that a FIFO planted under the name cannot stall the open.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) return Errorf("stat {}: {}", path, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("read {}: not a regular file", path);
  return readOpened(file, path, limit);
}

}  // namespace dravik

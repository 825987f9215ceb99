#include "common/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.hpp"
#include "common/file_descriptor.hpp"

namespace dravik {

Expected<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  std::string text;
  char piece[16 * 1024];
  while (text.size() <= limit) {
    const ssize_t got = ::read(file.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Errorf("read {}: {}", path, ErrnoText(errno));
    if (got == 0) return text;
    text.append(piece, static_cast<std::size_t>(got));
  }
  return Errorf("read {}: larger than {} bytes", path, limit);
}

}  // namespace dravik

/*
 * Reads a configuration file into memory in blocks of up to 8192 bytes, turning failed system
 * calls into error texts.
 */
#include "config/file_io.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "common/file_descriptor.hpp"

namespace dravik::config {
namespace {

// Must run before another call can change errno.
std::string lastError() { return std::generic_category().message(errno); }

}  // namespace

Expected<std::string> readWholeFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Errorf("open {}: {}", path, lastError());
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Errorf("read {}: {}", path, lastError());
    if (got == 0) return content;
    // Checked before appending, so content never grows past the limit; a file of exactly 1048576
    // bytes still passes.
    if (content.size() + static_cast<std::size_t>(got) > kMaxConfigFileSize) {
      return Errorf("read {}: file is larger than {} bytes", path, kMaxConfigFileSize);
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace dravik::config

#include "common/atomic_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_descriptor.hpp"

namespace dravik {
namespace {

std::string lastError() { return std::generic_category().message(errno); }

// Until commit(), the temporary file is removed when this goes out of scope.
class temporaryFile {
 public:
  explicit temporaryFile(std::string path) : path_(std::move(path)) {}
  temporaryFile(const temporaryFile&) = delete;
  temporaryFile& operator=(const temporaryFile&) = delete;
  ~temporaryFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Replacing a symbolic link by rename() would turn it into a plain file.
std::string resolvedTarget(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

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

}  // namespace

Expected<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  const std::string target = resolvedTarget(path);
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  const std::string directory = directoryOf(target);
  const auto name = target.substr(target.rfind('/') + 1);
  std::string pattern = fmt::format("{}/.{}.XXXXXX", directory, name);
  FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.get() < 0) return Errorf("write {}: creating a temporary file: {}", path, lastError());
  temporaryFile temporary(pattern);

  if (!writeAll(file.get(), content) || ::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0 ||
      !file.close()) {
    return Errorf("write {}: {}", path, lastError());
  }
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
    return Errorf("write {}: {}", path, lastError());
  }
  temporary.commit();
  syncDirectory(directory);
  return {};
}

}  // namespace dravik

// Replacing a file without ever leaving it half-written.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dravik {

// How a new file's mode is taken from the mode asked for.
enum class NewFileMode { exact, lessUmask };

// A file written beside `path` and put in its place by Commit(): until then
// `path` keeps its old content (or stays absent), and a file that is never
// committed is removed. A symbolic link at `path` stays a link and its target
// is replaced.
class AtomicFile {
 public:
  // Creates the file beside `path`. A new file gets `mode` as `rule` says; a
  // file that replaces an existing one keeps the existing one's mode.
  static Expected<AtomicFile> Create(const std::string& path, mode_t mode, NewFileMode rule);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  Expected<void> Write(std::string_view piece);
  // Puts the file in place of `path`. With `durable`, the content and the
  // rename are flushed to disk first, so that a power loss finds the old
  // content or the new, never a part.
  Expected<void> Commit(bool durable);

 private:
  AtomicFile(std::string path, std::string target, std::string temporary, int fd);

  std::string path_;       // as the caller named it, for error texts
  std::string target_;     // where the file goes: `path_` with a final link resolved
  std::string temporary_;  // empty once committed or moved from
  int fd_ = -1;
};

// Writes `content` in place of `path` in one durable step. A new file gets
// exactly `mode`, an existing one keeps its mode. On failure the old file is
// left untouched.
Expected<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace dravik

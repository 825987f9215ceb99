/*
 * Makes a directory path exist, accepting one that is already there and otherwise creating it from
 * the top down.
 */
#include "main/data_dir.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace dravik::entry {

Expected<void> EnsureDataDir(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return Errorf("mkdir {}: not a directory", path);
    return {};
  }
  // Create each missing ancestor in turn, like mkdir -p.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    // For "/a/b" this makes "/a", then "/a/b". EEXIST is accepted because ancestors usually exist.
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      return Errorf("mkdir {}: {}", prefix, std::strerror(errno));
    if (slash == std::string::npos) break;
  }
  // EEXIST also comes back for a plain file, so the final path is checked again.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Errorf("mkdir {}: not a directory", path);
  return {};
}

}  // namespace dravik::entry

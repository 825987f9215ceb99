// A small .tgz archive built in memory, so a field-diagnostics file is a real
// archive that tar and the agent's upload handle like the controller's own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dravik::sim {

struct ArchiveMember {
  std::string name;  // at most 99 bytes
  std::string content;
};

// A ustar archive of the members, gzip-wrapped with stored (uncompressed) blocks.
std::string TarGz(const std::vector<ArchiveMember>& members, std::int64_t mtime);

}  // namespace dravik::sim

#include "common/http/certs_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/errno_text.hpp"

namespace dravik::http {
namespace {

namespace fs = std::filesystem;

// Files in the certificates directory are certificates: anything larger is
// not read.
constexpr std::uintmax_t kCertFileLimit = 1024 * 1024;

std::string errorText(const std::error_code& ec) { return ErrnoText(ec.value()); }

Expected<std::string> readCertFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Errorf("read {}: not a regular file", path.string());
  const auto size = fs::file_size(path, ec);
  if (ec) return Errorf("read {}: {}", path.string(), errorText(ec));
  if (size > kCertFileLimit) return Errorf("read {}: larger than {} bytes", path.string(), kCertFileLimit);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path.string(), ErrnoText(errno));
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Errorf("read {}: input/output error", path.string());
  return content;
}

}  // namespace

CertsDirContents ReadCertsDir(const std::string& dir) {
  CertsDirContents contents;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) {
    contents.problems.push_back(Errorf("open {}: {}", dir, errorText(ec)));
    return contents;
  }
  std::vector<fs::path> paths;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) paths.push_back(entries->path());
  if (ec) contents.problems.push_back(Errorf("read {}: {}", dir, errorText(ec)));
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    auto content = readCertFile(path);
    if (content) {
      contents.texts.push_back(std::move(*content));
    } else {
      contents.problems.push_back(content.error());
    }
  }
  return contents;
}

}  // namespace dravik::http

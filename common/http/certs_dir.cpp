/*
 * Reads a directory's regular files into memory in path order, collecting failures as it goes, so
 * one unreadable file does not hide the others.
 */
#include "common/http/certs_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/errno_text.hpp"
#include "common/small_file.hpp"

namespace dravik::http {
namespace {

namespace fs = std::filesystem;

// Files in the certificates directory are certificates: anything larger is
// not read.
constexpr std::size_t kCertFileLimit = 1024 * 1024;

std::string errorText(const std::error_code& ec) { return ErrnoText(ec.value()); }

Expected<std::string> readCertFile(const fs::path& path) {
  std::error_code ec;
  // Follows symbolic links, so a link to a regular file is accepted; a dangling one is refused
  // here.
  if (!fs::is_regular_file(path, ec)) return Errorf("read {}: not a regular file", path.string());
  return ReadSmallFile(path.string(), kCertFileLimit);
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
  // A failed increment turns the iterator into the end one, which stops the loop with ec set; the
  // paths found before it are still read.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) paths.push_back(entries->path());
  if (ec) contents.problems.push_back(Errorf("read {}: {}", dir, errorText(ec)));
  // Directory order is unspecified; sorting makes the result repeatable.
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

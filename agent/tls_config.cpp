#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/url/parse.hpp>

#include "agent/agent.hpp"
#include "common/http/tls.hpp"
#include "config/default_management_url.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

namespace fs = std::filesystem;

const logging::Logger& log() { return logging::GetLogger("agent"); }

// Files in the certificates directory are certificates: anything larger is
// not read.
constexpr std::uintmax_t kCertFileLimit = 1024 * 1024;

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string defaultManagementHost() {
  auto parsed = boost::urls::parse_uri(config::kDefaultManagementURL);
  return parsed ? std::string(parsed->host()) : std::string();
}

Expected<std::string> readCertFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Errorf("read {}: not a regular file", path.string());
  const auto size = fs::file_size(path, ec);
  if (ec) return Errorf("read {}: {}", path.string(), lowerFirst(ec.message()));
  if (size > kCertFileLimit) return Errorf("read {}: larger than {} bytes", path.string(), kCertFileLimit);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path.string(), lowerFirst(std::strerror(errno)));
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Errorf("read {}: input/output error", path.string());
  return content;
}

// The content of every file in `dir`, in name order. What cannot be read is
// logged and left out.
std::vector<std::string> readCertsDir(const std::string& dir) {
  std::vector<std::string> texts;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) {
    log().Errorf("open {}: {}", dir, lowerFirst(ec.message()));
    return texts;
  }
  std::vector<fs::path> paths;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) paths.push_back(entries->path());
  if (ec) log().Errorf("read {}: {}", dir, lowerFirst(ec.message()));
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    auto content = readCertFile(path);
    if (!content) {
      log().Errorf("{}", content.error());
      continue;
    }
    texts.push_back(std::move(*content));
  }
  return texts;
}

}  // namespace

void Agent::setTLSConfig() {
  // The cloud service is reached only with the certificates shipped for it,
  // so a compromised public authority cannot stand in for it; any other
  // server is one the operator set up, trusted the usual way.
  const std::string host = defaultManagementHost();
  const bool pinned = !host.empty() && config_->GetManagementURL().ends_with(host);
  auto built = http::TrustingTLSContext(readCertsDir(CertsDir), !pinned);
  if (!built) {
    log().Errorf("{}", built.error());
    tlsConfig_.reset();
    return;
  }
  tlsConfig_ = std::move(*built);
}

}  // namespace dravik::agent

/*
 * Holds the agent's settings in memory as one Document and moves them to and from a file. Loading
 * picks the syntax from the file name and parses into a copy, which replaces the held document
 * only on success. Saving parses its own output again before writing it. A successful load has to
 * come before a save, since it alone sets the path that saves use.
 */
#include "config/config.hpp"

#include <cstdio>
#include <string_view>

#include "common/atomic_file.hpp"
#include "common/trim_space.hpp"
#include "config/default_management_url.hpp"
#include "config/file_io.hpp"
#include "config/format.hpp"
#include "config/json_codec.hpp"
#include "config/yaml_codec.hpp"

namespace dravik::config {
namespace {

constexpr std::uint16_t kDefaultShortTimeout = 60;
constexpr std::uint16_t kDefaultLongTimeout = 300;
constexpr std::uint8_t kDefaultRetryCount = 3;
constexpr std::string_view kDefaultLogLevel = "INFO";

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// What a load accepts of a file's text. A save runs it on the text it is
// about to write: a file the next start refused would leave the device
// unmanaged until someone repairs it by hand.
Expected<void> parseInto(Format format, std::string_view text, Document& document) {
  // Matters for saves: readWholeFile has already applied this limit to a loaded text. Exactly
  // 1048576 bytes still pass.
  if (text.size() > kMaxConfigFileSize) {
    return Errorf("configuration of {} bytes is larger than {} bytes", text.size(), kMaxConfigFileSize);
  }
  return format == Format::yaml ? readYaml(text, document) : readJson(text, document);
}

}  // namespace

Expected<void> Configuration::LoadConfig(const std::string& path) {
  const auto content = readWholeFile(path);
  if (!content) return content.error();
  const auto format = formatOf(path);
  if (!format) return format.error();

  // A copy, because the readers may leave their target half updated on an error.
  Document loaded = document_;
  if (auto parsed = parseInto(*format, *content, loaded); !parsed) return parsed.error();
  document_ = std::move(loaded);
  path_ = path;
  return {};
}

Expected<void> Configuration::SaveConfig() {
  const auto format = formatOf(path_);
  if (!format) return format.error();
  const auto text = *format == Format::yaml ? writeYaml(document_) : writeJson(document_);
  if (!text) return text.error();
  // Starts empty, unlike the copy in LoadConfig, so that a held value cannot hide one the text
  // lost. Zeros and empty fields left out of the text still compare equal, because an empty
  // Document holds the same.
  Document reread;
  if (auto parsed = parseInto(*format, *text, reread); !parsed) {
    return Errorf("configuration not saved, it would not load back: {}", parsed.error());
  }
  if (reread != document_) return Error("configuration not saved, it would load back changed");
  writeStdout(*text);
  return WriteFileAtomically(path_, *text, 0644);
}

std::string Configuration::GetVantrelID() { return document_.Management.VantrelID; }

void Configuration::SetVantrelID(const std::string& id) { document_.Management.VantrelID = id; }

std::string Configuration::GetManagementURL() {
  auto& url = document_.Management.URL;
  if (url.empty()) {
    url = kDefaultManagementURL;
    // The default stays in memory even when the save fails, so later calls return it without
    // trying to save again.
    if (!SaveConfig()) writeStdout("Not able to save configuration to disk");
  }
  return url;
}

void Configuration::SetManagementURL(const std::string& url) { document_.Management.URL = TrimSpace(url); }

std::uint8_t Configuration::GetConnectionRetry() {
  auto& retries = document_.ConnectionTimeoutInSec.RetryCount;
  // A file that says 0 is treated like one without the key: both give 3.
  if (retries == 0) retries = kDefaultRetryCount;
  return retries;
}

std::chrono::seconds Configuration::GetShortTimeoutInSec() {
  auto& timeout = document_.ConnectionTimeoutInSec.Short;
  if (timeout == 0) timeout = kDefaultShortTimeout;
  return std::chrono::seconds(timeout);
}

std::chrono::seconds Configuration::GetLongTimeoutInSec() {
  auto& timeout = document_.ConnectionTimeoutInSec.Long;
  if (timeout == 0) timeout = kDefaultLongTimeout;
  return std::chrono::seconds(timeout);
}

bool Configuration::IsManagementEnabled() {
  auto& enabled = document_.Management.Enabled;
  // Only an absent flag becomes true; an explicit false is kept.
  if (!enabled) enabled = true;
  return *enabled;
}

std::string Configuration::GetLogFile() { return document_.Log.File; }

std::string Configuration::GetLogLevel() {
  auto& level = document_.Log.Level;
  if (level.empty()) level = kDefaultLogLevel;
  return level;
}

Expected<void> Configuration::SetLogLevel(const std::string& level) {
  document_.Log.Level = level;
  return SaveConfig();
}

std::string Configuration::APIServiceURL() const { return document_.APIServiceURL; }

std::map<std::string, std::string> Configuration::NanoServiceURL() const { return document_.NanoServiceURL; }

}  // namespace dravik::config

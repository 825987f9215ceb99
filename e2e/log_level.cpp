// The agent's log level, read and changed by the management server: kept in
// the configuration file and applied to the running log at once.
#include "common/json_text.hpp"
#include "config/config.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

constexpr std::string_view kFallbackLogLevel = "ERROR";
constexpr std::string_view kLogLevels[] = {"INFO", "DEBUG", "ERROR"};

// {"file": text, "level": text}; only the level is used.
Expected<std::string> decodeLogLevel(std::string_view body) {
  auto parsed = ParseControllerJSON(body);
  if (!parsed) return parsed.error();
  std::string file;
  std::string level;
  if (parsed->is_null()) return level;
  if (!parsed->is_object()) return Error("the log settings are not a JSON object");
  if (auto read = ReadMember(parsed->get_object(), "file", file); !read) return read.error();
  if (auto read = ReadMember(parsed->get_object(), "level", level); !read) return read.error();
  return level;
}

}  // namespace

boost::asio::awaitable<Expected<std::string>> E2E::handleLogLevel(std::string method, std::string body) {
  if (method == "PUT") co_return handleUpdateLogURL(body);
  if (method != "GET") co_return std::string();
  if (!configuration_) co_return Error("the log settings are not available");
  std::string record = R"({"level":)";
  AppendJsonString(record, configuration_->GetLogLevel());
  record += '}';
  co_return record;
}

Expected<std::string> E2E::handleUpdateLogURL(std::string_view body) {
  auto requested = decodeLogLevel(body);
  if (!requested) {
    log().Errorf("{}", requested.error());
    return requested.error();
  }
  if (!configuration_) return Error("the log settings are not available");
  bool supported = false;
  for (const auto level : kLogLevels) supported = supported || *requested == level;
  // The level applies at once even when the file cannot take it; a failed
  // save replaces nothing, so the previous file stays whole.
  if (auto saved = configuration_->SetLogLevel(supported ? *requested : std::string(kFallbackLogLevel)); !saved)
    log().Errorf("Not able to save the log level to the configuration: {}", saved.error());
  logging::SetLoggerLevel(*configuration_);
  if (!supported) log().Errorf("ERROR: Not supported log level --{}--", *requested);
  return std::string();
}

}  // namespace dravik::e2e

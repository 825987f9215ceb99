/*
 * Holds the non-template half of the named loggers: adding a field, finishing a message and
 * finding a logger by name. A message arrives at emit already level-checked and formatted, and
 * leaves as an entry carrying the logger's fields, the time and the call site.
 */
#include "logging/logger.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "logging/entry.hpp"
#include "logging/process_log.hpp"

namespace dravik::logging {

Logger Logger::withField(std::string_view key, boost::json::value value) const {
  // Works on a copy, so a shared named logger keeps its own fields; a key already present gets the
  // new value.
  boost::json::object fields = fields_;
  fields[key] = std::move(value);
  return Logger(std::move(fields));
}

namespace {

// Drops a code point whose bytes the cut left incomplete, so the line stays
// valid UTF-8.
void cutToCodePoint(std::string& text) {
  std::size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  // If "é" (C3 A9) is cut after C3, the lead byte asks for 2 bytes but only 1 is there, so it is
  // dropped.
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (text.size() - (start - 1) < length) text.resize(start - 1);
}

}  // namespace

void Logger::emit(Level level, const std::source_location& where, std::string message, std::size_t fullSize) const {
  if (fullSize > message.size()) {
    cutToCodePoint(message);
    message += fmt::format("... ({} bytes)", fullSize);
  }
  writeEntry(Entry{.data = fields_,
                   .time = std::chrono::system_clock::now(),
                   .level = level,
                   .message = std::move(message),
                   .caller = where});
}

void Logger::exitAfterFatal() {
  // _Exit does not flush stdio, so buffered text would be lost without this.
  std::fflush(nullptr);
  std::_Exit(1);
}

const Logger& GetLogger(std::string_view name) {
  struct Registry {
    std::mutex mutex;
    std::map<std::string, Logger, std::less<>> loggers;
  };
  // Never destroyed, like the log itself; the lock lets function-local
  // loggers be created from any thread.
  static auto& registry = *new Registry;
  std::lock_guard lock(registry.mutex);
  auto found = registry.loggers.find(name);
  if (found == registry.loggers.end()) {
    found = registry.loggers.emplace(std::string(name), Logger(boost::json::object{{"name", name}})).first;
  }
  // Map nodes stay put when others are inserted, so this reference remains valid after the lock is
  // released.
  return found->second;
}

}  // namespace dravik::logging

// The agent's log: JSON lines written through named loggers.
//
//   static const auto& log = logging::GetLogger("agent");
//   log.Infof("Agent state changed to {}", name);
//   log.WithField("serverUrl", location).Debugf("Got {} from router", 302);
//
// Each call records the calling function and source line. Until Init has run
// the log goes to standard output at level info.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "logging/level.hpp"
#include "logging/settings_interface.hpp"

namespace dravik::logging {

// A format string together with the place of the log call that gave it.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& text, std::source_location where = std::source_location::current())
      : format(text), where(where) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

// Whether entries of `level` are written at the current level.
bool IsEnabled(Level level);

// The longest message text written. A longer one is cut, with its full length
// noted, so that a huge payload quoted in a message never becomes a huge line.
inline constexpr std::size_t kMaxMessageBytes = 4096;

class Logger {
 public:
  explicit Logger(boost::json::object fields) : fields_(std::move(fields)) {}

  // A logger entry that adds one field to every line it writes. The value is
  // anything Boost.JSON can convert; an Error is written as its text.
  template <class T>
  Logger WithField(std::string_view key, const T& value) const {
    if constexpr (std::is_same_v<T, Error>) {
      return withField(key, boost::json::value_from(value.Message()));
    } else {
      return withField(key, boost::json::value_from(value));
    }
  }

  template <class... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    write(Level::error, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    write(Level::warning, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    write(Level::info, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    write(Level::debug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Tracef(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    write(Level::trace, f, std::forward<Args>(args)...);
  }
  // Writes the entry and ends the process with status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    write(Level::fatal, f, std::forward<Args>(args)...);
    exitAfterFatal();
  }

 private:
  template <class F, class... Args>
  void write(Level level, const F& f, Args&&... args) const {
    if (!IsEnabled(level)) return;
    std::string message;
    const auto formatted =
        fmt::format_to_n(std::back_inserter(message), kMaxMessageBytes, f.format, std::forward<Args>(args)...);
    emit(level, f.where, std::move(message), formatted.size);
  }
  Logger withField(std::string_view key, boost::json::value value) const;
  // `message` holds the first bytes of a text `fullSize` bytes long.
  void emit(Level level, const std::source_location& where, std::string message, std::size_t fullSize) const;
  [[noreturn]] static void exitAfterFatal();

  boost::json::object fields_;
};

// The named logger `name`, created on first use with the field "name". It
// lives as long as the process, so a reference to it may be kept.
const Logger& GetLogger(std::string_view name);

// (Re)starts the log from the configuration: output and level.
void Init(settingsInterface& settings);

// Sets the level from the configured level word.
void SetLoggerLevel(settingsInterface& settings);

// The plain process logger: one line to standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 ").
void PlainLog(std::string_view text);

}  // namespace dravik::logging

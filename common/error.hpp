// Errors are values: every operation that can fail returns Expected<T>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace dravik {

// What a caller may need to tell apart beyond the text.
enum class ErrorKind : std::uint8_t {
  generic,
  not_implemented,  // an operation this deployment does not offer
  agent,            // a connection step's error, carrying a status code
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic, std::int16_t code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  std::int16_t Code() const { return code_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_;
  std::int16_t code_;
};

// Builds an error from a fmt format: Errorf("iface {} is not supported", name).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value or the error that prevented it.
template <class T = void>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  bool has_error() const { return state_.index() == 1; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)) {}

  bool has_value() const { return !error_; }
  bool has_error() const { return error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace dravik

template <>
struct fmt::formatter<dravik::Error> : fmt::formatter<std::string_view> {
  auto format(const dravik::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.Message(), ctx);
  }
};

#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace dravik::dropcheck {

// Every failure ends up as text in the program's one outcome line, so an error
// is nothing but that text.
struct Error {
  std::string text;
};

// No error means success.
using MaybeError = std::optional<Error>;

// A value or the error that prevented it.
template <typename T>
class Expected {
 public:
  Expected(T value) : content_(std::move(value)) {}
  Expected(Error error) : content_(std::move(error)) {}

  explicit operator bool() const { return content_.index() == 0; }
  const T& operator*() const { return std::get<0>(content_); }
  const T* operator->() const { return &std::get<0>(content_); }
  const Error& error() const { return std::get<1>(content_); }

 private:
  std::variant<T, Error> content_;
};

}  // namespace dravik::dropcheck

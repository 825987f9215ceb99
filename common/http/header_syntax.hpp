// What may stand in a request's head. A method or a header name is a token
// and a header value holds no line break or zero byte, so nothing a caller
// passes on from outside can add a header or a request.
#pragma once

#include <algorithm>
#include <string_view>

namespace dravik::http {

inline bool IsToken(std::string_view text) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

inline bool IsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace dravik::http

#include "common/errno_text.hpp"

#include <system_error>

namespace dravik {

std::string ErrnoText(int error) {
  std::string text = std::generic_category().message(error);
  // Only a leading capital is lowered: "I/O error" and "CPU" stay as written.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace dravik

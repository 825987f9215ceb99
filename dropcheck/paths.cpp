/*
 * Works on slash-separated paths purely as text, without asking a file system, so symbolic links
 * play no part in the result.
 */
#include "paths.hpp"

#include <string_view>
#include <vector>

namespace dravik::dropcheck {

// Keeps a stack of views into the argument and joins them at the end: "/a/../../b//c/" pushes "a",
// pops it, ignores the second ".." at the root, then yields "/b/c".
std::string cleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (element.empty() || element == ".") {
      continue;
    }
    if (element == "..") {
      // A kept ".." cannot be cancelled by another, so "a/../../b" becomes "../b" and "../.."
      // stays as it is.
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }

  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) {
      cleaned += '/';
    }
    cleaned += elements[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string baseName(const std::string& path) {
  if (path.empty()) {
    return ".";
  }
  // For "/data/in//" this finds the 'n' at index 7; the text is cut to "/data/in", and what
  // follows its last slash is "in".
  const std::size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) {
    return "/";
  }
  const std::string trimmed = path.substr(0, last + 1);
  const std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace dravik::dropcheck

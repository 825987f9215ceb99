/*
 * Cuts the target out of a request head's first line, shortens it as a URL and joins the remaining
 * head back on unchanged.
 */
#include "utils/orbistra/url_text.hpp"

#include "common/http/redact_url.hpp"

namespace dravik::orbistra {

std::string URLWithoutQuery(std::string_view url) {
  std::string shown = http::RedactURL(url);
  const auto end = shown.find_first_of("?#");
  if (end == std::string::npos) return shown;
  // Whichever mark comes first decides: in "/a#b?c" the '?' belongs to the fragment, so "/a" is
  // shown without "?...".
  const bool query = shown[end] == '?';
  shown.resize(end);
  return query ? shown + "?..." : shown;
}

std::string RequestHeadWithoutQuery(std::string_view head) {
  // The request line: method, target and version, separated by single blanks.
  const auto lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const auto targetStart = line.find(' ');
  const auto targetEnd = line.rfind(' ');
  if (targetStart == std::string_view::npos || targetEnd <= targetStart) return std::string(head);
  std::string shown(head.substr(0, targetStart + 1));
  shown += URLWithoutQuery(line.substr(targetStart + 1, targetEnd - targetStart - 1));
  // Offsets found in `line` also hold in `head`, as both start together.
  shown += head.substr(targetEnd);
  return shown;
}

}  // namespace dravik::orbistra

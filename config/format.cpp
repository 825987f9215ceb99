#include "config/format.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace dravik::config {
namespace {

// From the last dot of the last path element on, dot included; empty without one.
std::string_view extensionOf(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

}  // namespace

Expected<Format> formatOf(std::string_view path) {
  const auto extension = extensionOf(path);
  std::string lower(extension);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == ".yml" || lower == ".yaml") return Format::yaml;
  if (lower == ".json") return Format::json;
  return Errorf("Not an supported config file format {}", extension);
}

}  // namespace dravik::config

/*
 * Keeps only what follows the last slash, so "../x/a.tar.gz" gives "a.tar.gz", while "x/" leaves
 * an empty name and comes back as an error.
 */
#include "e2e/request_file_name.hpp"

namespace dravik::e2e {

Expected<std::string> RequestFileBaseName(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string_view::npos)
    return Errorf("invalid file name \"{}\"", std::string(name.substr(0, name.find('\0'))));
  return std::string(base);
}

}  // namespace dravik::e2e

/*
 * Cuts a line into words at white space, and joins a word list into one log line in which
 * arguments with unusual characters are replaced by their size.
 */
#include "system/command_line.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace dravik::system {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

bool isPlainWord(std::string_view argument) {
  return !argument.empty() && std::all_of(argument.begin(), argument.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

// Quotes and backslashes have no special meaning: a "b c" gives three words. A blank line gives an
// empty list.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::size_t start = line.find_first_not_of(kWhiteSpace);
  while (start != std::string_view::npos) {
    const std::size_t end = line.find_first_of(kWhiteSpace, start);
    // For the last word `end` may be npos; substr then cuts the oversized count to what is left.
    words.emplace_back(line.substr(start, end - start));
    start = end == std::string_view::npos ? end : line.find_first_not_of(kWhiteSpace, end);
  }
  return words;
}

// An argument of {"a":1} is shown as 7 bytes, and an empty one as 0 bytes, so it does not vanish
// from the line.
std::string loggedCommandLine(const std::vector<std::string>& command) {
  std::string line;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) line += ' ';
    // The program itself is always shown; it never comes from a request.
    if (i == 0 || isPlainWord(command[i]))
      line += command[i];
    else
      line += fmt::format("<{} bytes>", command[i].size());
  }
  return line;
}

}  // namespace dravik::system

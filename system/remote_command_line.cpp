/*
 * Checks each argument before building anything, so a refused command leaves no partial line.
 */
#include "system/remote_command_line.hpp"

namespace dravik::system {

Expected<std::string> remoteCommandLine(const std::vector<std::string>& command) {
  if (command.empty()) return Error("empty command");
  for (std::size_t i = 0; i < command.size(); ++i)
    if (command[i].find('\0') != std::string::npos)
      return Errorf("exec: \"{}\": argument {} holds a NUL byte", command.front(), i);

  std::string line = command.front();
  for (std::size_t i = 1; i < command.size(); ++i) {
    line += " '";
    // For example, it's becomes 'it'\''s', and an empty argument still leaves '' in the line.
    for (const char c : command[i]) {
      if (c == '\'')
        line += "'\\''";
      else
        line += c;
    }
    line += '\'';
  }
  return line;
}

}  // namespace dravik::system

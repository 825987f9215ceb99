// The command line sent to the docker host, which runs it through the login
// shell of the user: quoting keeps every argument one argument, byte for byte.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace dravik::system {

// The program, then each argument in single quotes, joined by single blanks;
// a single quote inside an argument is written '\''. The program itself is
// left as it is: it comes from the agent's settings, never from a request.
// Refuses an empty command and any NUL byte, which the shell would cut at.
Expected<std::string> remoteCommandLine(const std::vector<std::string>& command);

}  // namespace dravik::system

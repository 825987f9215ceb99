// How a finished program's wait status is reported: "exit status 1",
// "signal: killed", "signal: segmentation fault (core dumped)".
#pragma once

#include <string>

namespace dravik::system {

// `waitStatus` as filled by waitpid() for a program that has ended.
std::string exitStatusText(int waitStatus);

// The signal's name in that report ("killed", "terminated"), or "signal N"
// for one without a name.
std::string signalName(int signal);

}  // namespace dravik::system

// System error texts in the form the agent reports them everywhere
// ("no such file or directory"), independent of the C library's capitals.
#pragma once

#include <string>

namespace dravik::system {

std::string errnoText(int error);

}  // namespace dravik::system

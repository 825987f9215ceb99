// System error texts in the form the agent reports them everywhere
// ("no such file or directory"), independent of the C library's capitals.
#pragma once

#include <string>

namespace dravik {

std::string ErrnoText(int error);

}  // namespace dravik

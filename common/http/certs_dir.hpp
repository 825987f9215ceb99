// The certificates directory: PEM files of the authorities the agent trusts
// beyond (or instead of) the system's roots.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace dravik::http {

struct CertsDirContents {
  std::vector<std::string> texts;  // every file's content, in name order
  std::vector<Error> problems;     // what could not be read, for the caller to log
};

CertsDirContents ReadCertsDir(const std::string& dir);

}  // namespace dravik::http

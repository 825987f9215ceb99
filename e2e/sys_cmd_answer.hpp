// The answer a maintenance program of the host prints as its last line, and
// the file it names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dravik::e2e {

// {"message": {"status": ..., "filename": ..., "msg": ...}}; status 0 is
// success.
struct sysCmdRespMessage {
  std::int8_t status = 0;
  std::string filename;
  std::string msg;
};

struct sysCmdAnswer {
  // What could be read; the rest keeps its zero value.
  sysCmdRespMessage message;
  Expected<void> decoded;
};

// Reads the last line of `output` once the whole output and that line are
// trimmed of white space; lines before it are the program's free text.
sysCmdAnswer parseSysCmdStdout(std::string_view output);

// `path`, a file a host program says it produced, when it lies inside
// `workDir` (after "." and ".." parts and linked directories are resolved)
// and is a regular file, not a link: the only files the agent uploads and
// removes on a program's word.
Expected<std::string> ProducedFileInWorkDir(const std::string& workDir, const std::string& path);

}  // namespace dravik::e2e

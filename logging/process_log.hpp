// The one process-wide log every named logger writes through: its level and
// its output, shared by all threads.
#pragma once

#include <string_view>

#include "logging/entry.hpp"
#include "logging/level.hpp"

namespace dravik::logging {

void setLevel(Level level);

// Formats `entry` and writes it as one whole line; a line that cannot be
// formatted or written is reported on standard error and dropped.
void writeEntry(const Entry& entry);

// Makes standard output, or the open file `fd`, the output. A file set
// earlier is closed once the new output is in place.
void useStdout();
void useFile(int fd);

// Writes `text` to standard output in order with the log's own lines.
void writeStdout(std::string_view text);

// Writes all of `text` to `fd`; false with errno set when that failed.
bool writeAll(int fd, std::string_view text);

}  // namespace dravik::logging

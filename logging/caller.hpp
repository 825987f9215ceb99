// How a log line names the code that wrote it.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace dravik::logging {

// The qualified name of the function in a compiler signature, without return
// type, parameters, template arguments list ("[with T = ...]") and the
// project's own namespace: "void dravik::agent::Agent::Init(int) const" gives
// "agent::Agent::Init", a lambda in it "agent::Agent::Init::<lambda>".
std::string callerFunction(std::string_view signature);

// The base name of the source file, a colon and the line: "conn.cpp:120".
std::string callerFile(const std::source_location& where);

}  // namespace dravik::logging

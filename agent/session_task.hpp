// What the session does with a task that ended by an exception.
#pragma once

#include <exception>

namespace dravik::agent {

// Logs an exception that escaped a session task, so that a fault in one
// message or stream ends only that task and is not lost.
void logEscapedException(std::exception_ptr error);

}  // namespace dravik::agent

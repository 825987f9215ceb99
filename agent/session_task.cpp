/*
 * Rethrows the exception to learn its type: a cancelled operation passes silently, other standard
 * exceptions are logged.
 */
#include "agent/session_task.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "logging/logger.hpp"

namespace dravik::agent {

void logEscapedException(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Cancelling a task aborts its pending operation, so this code is an ordinary ending.
    if (e.code() != boost::asio::error::operation_aborted)
      logging::GetLogger("agent").Errorf("Session task failed: {}", e.what());
  } catch (const std::exception& e) {
    logging::GetLogger("agent").Errorf("Session task failed: {}", e.what());
  }
}

}  // namespace dravik::agent

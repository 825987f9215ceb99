/*
 * Builds the error of a connection step by putting a label for the status code in front of the
 * caller's detail.
 */
#include "agent/errors.hpp"

#include <string>

namespace dravik::agent {
namespace {

std::string_view agentErrorName(std::int16_t code) {
  switch (code) {
    case kCodeInvalidConfiguration: return "Invalid Configuration";
    case kCodeInternalError: return "Internal Error";
    case kCodeConnectionError: return "Connection Error";
    // Codes without a label, such as 301 and 429, leave the detail standing alone.
    default: return {};
  }
}

}  // namespace

Error newAgtError(std::int16_t code, std::string_view detail) {
  std::string message(agentErrorName(code));
  if (!message.empty()) message += "...";
  message += detail;
  return Error(std::move(message), ErrorKind::agent, code);
}

}  // namespace dravik::agent

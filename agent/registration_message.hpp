// The registration message (type 100): the device's description, sent once
// on every new session.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "common/error.hpp"

namespace dravik::agent {

struct registrationFacts {
  std::string activeSwVersion;  // the controller's version
  std::string daVersion;        // the agent's own version
  std::string ipAddress;        // left out when empty
  std::string ipv6Address;      // left out when empty
  std::string mode;
  boost::json::object options;  // the controller's registration options, written as given
  std::string serialNo;
  std::string type;
};

// One JSON object, its own keys in sorted order. Fails only on an option
// value JSON cannot hold.
Expected<std::string> buildRegistrationMessage(const registrationFacts& facts);

}  // namespace dravik::agent

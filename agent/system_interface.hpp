// The host services as the agent sees them.
#pragma once

#include <string>

namespace dravik::agent {

class systemInterface {
 public:
  virtual ~systemInterface() = default;
  virtual std::string GetDeployment() const = 0;
  virtual std::string GetVersion() const = 0;
};

}  // namespace dravik::agent

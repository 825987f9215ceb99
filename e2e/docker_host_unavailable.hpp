// The docker-host channel of a build that has no SSH channel yet: it starts,
// tells why it cannot serve, and refuses every command with that reason.
#pragma once

#include <memory>

#include "e2e/docker_host_interface.hpp"

namespace dravik::e2e {

std::shared_ptr<dockerHostInterface> UnavailableDockerHost();

}  // namespace dravik::e2e

#pragma once

#include <libssh/libssh.h>

#include <string>

#include "error.hpp"

namespace dravik::dropcheck {

// The running user's OpenSSH known-hosts file, "$HOME/.ssh/known_hosts". When
// HOME is unset or empty (as for some service managers) the home directory of
// the user's passwd entry stands in.
Expected<std::string> knownHostsFile();

// Checks the key of the server `session` is connected to against
// `knownHostsFile`: a host recorded with a different key is refused, a host not
// recorded yet is accepted and its key appended (creating the file's directory
// with mode 0700 when it is missing). `server` names the server in errors.
MaybeError verifyHostKey(ssh_session session, const std::string& knownHostsFile, const std::string& server);

}  // namespace dravik::dropcheck

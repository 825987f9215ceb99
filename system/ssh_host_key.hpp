// The docker host's key, checked against the known-hosts file after the
// handshake and before the login: an unknown or changed key ends the
// connection, and is never recorded.
#pragma once

#include <string>

#include <libssh/libssh.h>

#include "common/error.hpp"

namespace dravik::system {

// `server` names the host in the error ("192.0.2.1:22"); the error carries
// the key's SHA256 fingerprint, which an operator compares with the host's.
Expected<void> verifyHostKey(ssh_session session, const std::string& server, const std::string& knownHostsFile);

}  // namespace dravik::system

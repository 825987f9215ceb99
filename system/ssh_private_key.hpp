// The private key of the docker host login, read and decoded once.
#pragma once

#include <memory>
#include <string>

#include <libssh/libssh.h>

#include "common/error.hpp"

namespace dravik::system {

// Shared by the commands running at the same time: signing only reads it.
using sshPrivateKey = std::shared_ptr<ssh_key_struct>;

// The file's text. Blocks: call it off the I/O thread.
Expected<std::string> readPrivateKeyFile(const std::string& path);

// Decodes an unencrypted PEM or OpenSSH private key. A key that needs a
// passphrase is refused rather than asked for.
Expected<sshPrivateKey> parsePrivateKey(const std::string& text);

}  // namespace dravik::system

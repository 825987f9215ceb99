#pragma once

#include <libssh/sftp.h>

#include <string>

#include "error.hpp"

namespace dravik::dropcheck {

// Creates `remotePath` (one level) unless something exists there already,
// whether a directory or not.
MaybeError createDirectory(sftp_session client, const std::string& remotePath);

// Proves that files can be created in `remotePath` by creating and removing
// "tempfile.tmp" there, creating the directory first when it is missing.
MaybeError validateWritePermission(sftp_session client, const std::string& remotePath);

// Copies `localFile` to `remotePath` + "/" + its base name, replacing a file of
// that name. A failure may leave a partial remote file behind.
MaybeError uploadFile(sftp_session client, const std::string& remotePath, const std::string& localFile);

}  // namespace dravik::dropcheck

/*
 * Locates the user's known-hosts file and decides whether the key of a connected server is
 * acceptable. A matching key passes, a conflicting one is refused with its fingerprint in the
 * message, and a host seen for the first time is recorded after the file's directory has been
 * made. The session must already be connected and set to use the same file as the path passed in,
 * because libssh does the lookup and the writing from its own settings.
 */
#include "known_hosts.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace dravik::dropcheck {
namespace {

constexpr mode_t kSshDirectoryMode = 0700;

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};

// Gives key type and SHA-256 hash as text for an error message. It has no error result: if a step
// fails, a placeholder stands in, so the refusal is still reported.
std::string serverKeyFingerprint(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) {
    return "unknown key";
  }
  const std::unique_ptr<ssh_key_struct, KeyDeleter> key(raw);
  unsigned char* hash = nullptr;
  std::size_t hashLength = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) != 0) {
    return "unknown key";
  }
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
  // The text is a separate allocation, so the raw hash can go before the text is checked, which
  // covers both outcomes.
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) {
    return "unknown key";
  }
  std::string fingerprint = std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + text;
  ssh_string_free_char(text);
  return fingerprint;
}

// Only the file's own directory is created: a missing home directory is an
// error of the user's set-up, not something to paper over.
MaybeError ensureDirectoryOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  // No slash means the current directory and a slash at 0 means the root; neither has to be
  // created.
  if (slash == std::string::npos || slash == 0) {
    return std::nullopt;
  }
  const std::string directory = file.substr(0, slash);
  // An existing directory is the usual case and counts as success. For "/home/u/.ssh/known_hosts"
  // only "/home/u/.ssh" is made; if "/home/u" is missing, mkdir fails.
  if (::mkdir(directory.c_str(), kSshDirectoryMode) != 0 && errno != EEXIST) {
    return Error{"cannot create directory " + directory + ": " + std::strerror(errno)};
  }
  return std::nullopt;
}

}  // namespace

Expected<std::string> knownHostsFile() {
  std::string home;
  if (const char* variable = std::getenv("HOME"); variable != nullptr && *variable != '\0') {
    home = variable;
  } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  } else {
    return Error{"cannot find the known-hosts file: HOME is not set and user id " + std::to_string(::getuid()) +
                 " has no home directory"};
  }
  return home + "/.ssh/known_hosts";
}

MaybeError verifyHostKey(ssh_session session, const std::string& knownHostsFile, const std::string& server) {
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK: return std::nullopt;
    case SSH_KNOWN_HOSTS_CHANGED:
    // The host is recorded, but with another type of key. This is refused like a changed key,
    // since accepting it would let a server sidestep the recorded one.
    case SSH_KNOWN_HOSTS_OTHER:
      return Error{"host key verification failed: the key of " + server + " (" + serverKeyFingerprint(session) +
                   ") differs from the one recorded in " + knownHostsFile};
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
      if (MaybeError error = ensureDirectoryOf(knownHostsFile)) {
        return Error{"cannot record the host key of " + server + ": " + error->text};
      }
      if (ssh_session_update_known_hosts(session) != SSH_OK) {
        return Error{"cannot record the host key of " + server + " in " + knownHostsFile + ": " +
                     ssh_get_error(session)};
      }
      return std::nullopt;
    }
    // Leaves the switch for the error below, so a check that could not be carried out never counts
    // as a pass.
    case SSH_KNOWN_HOSTS_ERROR: break;
  }
  return Error{"cannot check the host key of " + server + " against " + knownHostsFile + ": " + ssh_get_error(session)};
}

}  // namespace dravik::dropcheck

/*
 * Lets the connection go on for one answer of the known-hosts check, SSH_KNOWN_HOSTS_OK, and turns
 * the other answers into an error. The fingerprint is worked out only for that error text, so its
 * own failures become words in the message rather than a second error.
 */
#include "system/ssh_host_key.hpp"

#include <memory>

namespace dravik::system {
namespace {

// "ssh-ed25519 SHA256:..." of the key the server showed.
std::string serverKeyFingerprint(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) return "no key shown";
  // libssh hands over a key the caller must free; owned from here, it is released on the returns
  // below.
  const std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> key(raw, ssh_key_free);
  unsigned char* hash = nullptr;
  std::size_t hashLength = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) != 0) return "key not hashed";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
  // The text is an allocation of its own, so the hash can go first.
  ssh_clean_pubkey_hash(&hash);
  if (!text) return "key not hashed";
  std::string fingerprint = std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + text;
  ssh_string_free_char(text);
  return fingerprint;
}

}  // namespace

Expected<void> verifyHostKey(ssh_session session, const std::string& server, const std::string& knownHostsFile) {
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK: return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return Errorf("host key verification failed: the key of {} ({}) differs from the one recorded in {}", server,
                    serverKeyFingerprint(session), knownHostsFile);
    // Without a known-hosts file the key counts as unrecorded, the same as a missing entry.
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return Errorf("host key verification failed: the key of {} ({}) is not recorded in {}", server,
                    serverKeyFingerprint(session), knownHostsFile);
    case SSH_KNOWN_HOSTS_ERROR: break;
  }
  return Errorf("host key verification failed: cannot check the key of {} against {}: {}", server, knownHostsFile,
                ssh_get_error(session));
}

}  // namespace dravik::system

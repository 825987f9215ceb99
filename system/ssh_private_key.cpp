#include "system/ssh_private_key.hpp"

#include "common/small_file.hpp"

namespace dravik::system {
namespace {

// Far above any private key's size.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// Without a callback the crypto library would ask for a passphrase on the
// terminal, if there is one.
int refusePassphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

Expected<std::string> readPrivateKeyFile(const std::string& path) { return ReadSmallFile(path, kMaxKeyFileSize); }

Expected<sshPrivateKey> parsePrivateKey(const std::string& text) {
  if (text.find('\0') != std::string::npos) return Error("no key found");
  bool passphraseAsked = false;
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, &passphraseAsked, &key) != SSH_OK) {
    if (passphraseAsked) return Error("the private key is protected by a passphrase");
    return Error("no unencrypted private key in PEM or OpenSSH form found");
  }
  return sshPrivateKey(key, ssh_key_free);
}

}  // namespace dravik::system

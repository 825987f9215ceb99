#include "system/ssh_private_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.hpp"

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

Expected<std::string> readPrivateKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  std::string text;
  char chunk[4096];
  int readError = 0;
  while (text.size() <= kMaxKeyFileSize) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readError = errno;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (readError) return Errorf("read {}: {}", path, ErrnoText(readError));
  if (text.size() > kMaxKeyFileSize) return Errorf("read {}: larger than {} bytes", path, kMaxKeyFileSize);
  return text;
}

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

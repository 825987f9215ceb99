// The known-hosts file dropcheck checks a server against, read the way
// dropcheck has it read: by libssh, with dropcheck's session options. The
// input stands for the lines other tools and the user wrote. Whatever those
// lines hold, they neither hide the server's own line appended after them nor
// stand in for it, unless one of them names the server (or a pattern or
// hashed name that may match it): a line for the server that does not parse
// may refuse the check, which dropcheck reports as an error. A zero byte is
// left out: libssh then takes the line for an overlong one and skips the line
// after it too, so the server's own line goes unseen.
#include <libssh/libssh.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/check.hpp"

namespace {

constexpr std::string_view kServerLine =
    "[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICgK4Ulh6xZ0lwDFyw3FM0GJtaki3hYRF4PjVcX8oufk\n";

std::string file;

struct SessionDeleter {
  void operator()(ssh_session session) const { ssh_free(session); }
};

ssh_known_hosts_e check(std::string_view content) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  const std::unique_ptr<ssh_session_struct, SessionDeleter> session(ssh_new());
  const int processConfig = 0;
  const unsigned int port = 2222;
  if (ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      ssh_options_set(session.get(), SSH_OPTIONS_HOST, "127.0.0.1") != SSH_OK ||
      ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, file.c_str()) != SSH_OK ||
      ssh_options_set(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK)
    std::abort();
  return ssh_session_has_known_hosts_entry(session.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/dravik-fuzz-known-hosts-XXXXXX";
  if (!::mkdtemp(name)) std::abort();
  file = std::string(name) + "/known_hosts";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::Require;
  const std::string lines(dravik::fuzz::AsText(data, size));
  if (lines.find('\0') != std::string::npos) return 0;
  const bool mayNameServer =
      lines.find("127.0.0.1") != std::string::npos || lines.find_first_of("*?|") != std::string::npos;
  if (mayNameServer) {
    (void)check(lines);
    (void)check(lines + "\n" + std::string(kServerLine));
    return 0;
  }
  Require(check(lines) != SSH_KNOWN_HOSTS_OK, "lines that do not name the server do not stand in for its line");
  Require(check(lines + "\n" + std::string(kServerLine)) == SSH_KNOWN_HOSTS_OK,
          "lines that do not name the server do not hide its line");
  return 0;
}

/*
 * Starts an nginx process on two loopback ports, one plain and one with TLS, and serves files from
 * a directory given by the test. The constructor writes the certificate, key and configuration
 * first, then starts the process and waits until both ports accept connections, so a constructed
 * store can be used at once. The URL methods only put the chosen ports in front of a path.
 */
#include "tests/utils/nginx_store.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/ssh/child_process.hpp"
#include "tests/support/ssh/ssh_server.hpp"

namespace dravik::testing {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool accepting(unsigned port) {
  // SOCK_CLOEXEC keeps this probe out of child processes that another thread may start meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Stores answer a PUT with 200 where nginx's WebDAV module says 201 or 204.
constexpr std::string_view kAnswerPutWith200 =
    "header_filter_by_lua_block { if ngx.status == 201 or ngx.status == 204 then ngx.status = 200 end }";

std::string configuration(const fs::path& dir, const fs::path& root, unsigned plainPort, unsigned securePort) {
  const std::string d = dir.string();
  // Literal braces are doubled for fmt, but inserted arguments are copied unchanged, so the Lua
  // block keeps single ones. With the daemon and master process off, nginx stays the very process
  // that was started, which running() can then watch.
  return fmt::format(R"(daemon off;
master_process off;
{user}
pid {d}/nginx.pid;
error_log {d}/error.log;
include /etc/nginx/modules-enabled/*.conf;
events {{ worker_connections 64; }}
http {{
  access_log {d}/access.log;
  client_body_temp_path {d}/temp/body;
  proxy_temp_path {d}/temp/proxy;
  fastcgi_temp_path {d}/temp/fastcgi;
  uwsgi_temp_path {d}/temp/uwsgi;
  scgi_temp_path {d}/temp/scgi;
  client_max_body_size 0;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{plain};
    listen 127.0.0.1:{secure} ssl;
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    root {root};
    location /store/ {{
      dav_methods PUT;
      create_full_put_path on;
      {filter}
    }}
    location /webdav/ {{
      dav_methods PUT;
      create_full_put_path on;
    }}
    location = /forbidden {{ return 403 "forbidden\n"; }}
    location = /broken {{ return 500 "boom"; }}
    location = /moved {{ return 302 /store/moved; }}
  }}
}}
)",
                     fmt::arg("user", ::geteuid() == 0 ? "user root;" : ""), fmt::arg("d", d),
                     fmt::arg("root", root.string()), fmt::arg("plain", plainPort), fmt::arg("secure", securePort),
                     fmt::arg("filter", kAnswerPutWith200));
}

}  // namespace

NginxStore::NginxStore(const fs::path& dir, const std::string& certificateNames)
    : pki_(http::testing::MakeTestPKI(certificateNames)), root_(dir / "root") {
  fs::create_directories(root_ / "store");
  fs::create_directories(root_ / "webdav");
  // nginx creates just the last directory of each temp path, so their parent has to exist.
  fs::create_directories(dir / "temp");
  writeFile(dir / "server.pem", pki_.serverCert);
  writeFile(dir / "server.key", pki_.serverKey);
  plainPort_ = sshtest::freeLoopbackPort();
  // The two ports are picked independently and could coincide, so the second is drawn again until
  // it differs.
  do securePort_ = sshtest::freeLoopbackPort();
  while (securePort_ == plainPort_);
  writeFile(dir / "nginx.conf", configuration(dir, root_, plainPort_, securePort_));

  process_ = std::make_unique<sshtest::BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/nginx", "-c", (dir / "nginx.conf").string(), "-e",
                               (dir / "error.log").string()},
      (dir / "nginx.out").string());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(accepting(plainPort_) && accepting(securePort_))) {
    // Checking the process ends the wait at once when nginx exits early, for example over a bad
    // configuration, and not after ten seconds.
    if (!process_->running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("nginx did not start; see " + (dir / "error.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Defined here because the header only declares BackgroundProcess, and unique_ptr needs the
// complete type to delete it.
NginxStore::~NginxStore() = default;

std::string NginxStore::URL(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", plainPort_, path);
}

// A client that verifies the certificate needs CACertificate() as its trust root, and
// certificateNames has to cover 127.0.0.1.
std::string NginxStore::SecureURL(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", securePort_, path);
}

}  // namespace dravik::testing

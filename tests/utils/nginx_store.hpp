// A real nginx on loopback as the file store behind transfer URLs, over plain
// HTTP and over HTTPS with a certificate of a throwaway CA.
//
//   /store/...    GET, and PUT answered 200 as the stores that hand out upload
//                 URLs answer (nginx's WebDAV module itself answers 201/204)
//   /webdav/...   GET, and PUT answered as nginx's WebDAV module does
//   /forbidden    403 with a short text for every method
//   /broken       500 with the text "boom"
//   /moved        302 to /store/moved
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/common/http/test_certs.hpp"

namespace dravik::sshtest {
class BackgroundProcess;
}

namespace dravik::testing {

class NginxStore {
 public:
  // Everything nginx needs lives in `dir`; the served files in Root().
  // `certificateNames` are the HTTPS certificate's subject alternative names.
  explicit NginxStore(const std::filesystem::path& dir, const std::string& certificateNames = "IP:127.0.0.1");
  ~NginxStore();
  NginxStore(const NginxStore&) = delete;
  NginxStore& operator=(const NginxStore&) = delete;

  // "http://127.0.0.1:PORT" + path, and the same over HTTPS.
  std::string URL(const std::string& path) const;
  std::string SecureURL(const std::string& path) const;
  std::filesystem::path Root() const { return root_; }
  // The CA that signed the HTTPS certificate, as PEM.
  const std::string& CACertificate() const { return pki_.caCert; }

 private:
  http::testing::TestPKI pki_;
  std::filesystem::path root_;
  unsigned plainPort_ = 0;
  unsigned securePort_ = 0;
  std::unique_ptr<sshtest::BackgroundProcess> process_;
};

}  // namespace dravik::testing

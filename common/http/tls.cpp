#include "common/http/tls.hpp"

#include <cstdlib>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace dravik::http {
namespace ssl = boost::asio::ssl;

namespace {

Expected<std::shared_ptr<ssl::context>> newClientContext() {
  try {
    return std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return Errorf("tls: {}", e.code().message());
  }
}

// Adds the certificates of one PEM text to `store`. A certificate the store
// holds already is no error.
void addCertificates(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  // The read that ends the loop leaves "no start line" behind; later TLS
  // calls must not mistake it for their own failure.
  ERR_clear_error();
}

// The system's trusted roots. Through their hashed directory a root is read
// only when a peer's chain names it; the bundle file would be parsed whole
// up front, well over a hundred certificates held for the context's life
// (about a megabyte of the agent's memory). A bundle named by SSL_CERT_FILE,
// or a system without the directory, is loaded as OpenSSL's defaults do.
Expected<void> addSystemRoots(ssl::context& context) {
  const char* namedDir = std::getenv(X509_get_default_cert_dir_env());
  const std::string dir = namedDir ? namedDir : X509_get_default_cert_dir();
  std::error_code ec;
  if (!std::getenv(X509_get_default_cert_file_env()) && std::filesystem::is_directory(dir, ec)) {
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup && X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) == 1) return {};
    return Errorf("tls: loading the system's trusted roots from {}", dir);
  }
  boost::system::error_code error;
  context.set_default_verify_paths(error);
  if (error) return Errorf("tls: loading the system's trusted roots: {}", error.message());
  return {};
}

}  // namespace

Expected<std::shared_ptr<ssl::context>> TrustingTLSContext(const std::vector<std::string>& pemTexts,
                                                           bool withSystemRoots) {
  auto context = newClientContext();
  if (!context) return context;
  if (withSystemRoots) {
    if (auto added = addSystemRoots(**context); !added) return added.error();
  }
  X509_STORE* store = SSL_CTX_get_cert_store((*context)->native_handle());
  for (const auto& pem : pemTexts) addCertificates(store, pem);
  boost::system::error_code ec;
  (*context)->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Errorf("tls: {}", ec.message());
  return context;
}

Expected<std::shared_ptr<ssl::context>> SystemTLSContext() {
  // Requests run on the one I/O thread; a failure is retried on the next use.
  static std::shared_ptr<ssl::context> shared;
  if (shared) return shared;
  auto built = TrustingTLSContext({}, true);
  if (built) shared = *built;
  return built;
}

}  // namespace dravik::http

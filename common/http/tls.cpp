#include "common/http/tls.hpp"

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

}  // namespace

Expected<std::shared_ptr<ssl::context>> TrustingTLSContext(const std::vector<std::string>& pemTexts,
                                                          bool withSystemRoots) {
  auto context = newClientContext();
  if (!context) return context;
  boost::system::error_code ec;
  if (withSystemRoots) {
    (*context)->set_default_verify_paths(ec);
    if (ec) return Errorf("tls: loading the system's trusted roots: {}", ec.message());
  }
  X509_STORE* store = SSL_CTX_get_cert_store((*context)->native_handle());
  for (const auto& pem : pemTexts) addCertificates(store, pem);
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

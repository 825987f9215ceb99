// Certificates made on the spot for TLS tests: a CA and a server certificate
// it signed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace dravik::http::testing {

struct TestPKI {
  std::string caCert;      // PEM
  std::string serverCert;  // PEM, signed by the CA
  std::string serverKey;   // PEM
};

// `names` become the server certificate's subject alternative names: entries
// such as "DNS:localhost" or "IP:127.0.0.1".
TestPKI MakeTestPKI(const std::string& names);

// A server context presenting the PKI's server certificate.
std::shared_ptr<boost::asio::ssl::context> ServerTLSContext(const TestPKI& pki);

// A client context that trusts exactly the PKI's CA.
std::shared_ptr<boost::asio::ssl::context> PinnedClientContext(const TestPKI& pki);

}  // namespace dravik::http::testing

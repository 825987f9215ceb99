#include "common/http/tls.hpp"

namespace dravik::http {
namespace ssl = boost::asio::ssl;

namespace {

Expected<std::shared_ptr<ssl::context>> buildSystemTLSContext() {
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return Errorf("tls: {}", e.code().message());
  }
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return Errorf("tls: loading the system's trusted roots: {}", ec.message());
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Errorf("tls: {}", ec.message());
  return context;
}

}  // namespace

Expected<std::shared_ptr<ssl::context>> SystemTLSContext() {
  // Requests run on the one I/O thread; a failure is retried on the next use.
  static std::shared_ptr<ssl::context> shared;
  if (shared) return shared;
  auto built = buildSystemTLSContext();
  if (built) shared = *built;
  return built;
}

}  // namespace dravik::http

// File transfers against the URLs the management server hands out: packages
// and backups fetched, backups and tech dumps put. Both directions stream, so
// memory does not grow with a file's size, and neither has a time limit of
// its own: a transfer lasts until it completes, fails or its context ends.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/server_interface.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/client.hpp"
#include "e2e/qzs_server_interface.hpp"

namespace boost::asio::ssl {
class context;
}

namespace dravik::orbistra {

class Server : public agent::serverInterface, public e2e::QzsServerInterface {
 public:
  // `tls` decides whom https URLs are trusted from (see TransferTLSContext).
  explicit Server(std::shared_ptr<boost::asio::ssl::context> tls);

  // Only a 200 answer is a success. The file appears at `filePath` once the
  // whole body has arrived; until then an older file there stays untouched,
  // and a failed transfer leaves nothing behind.
  boost::asio::awaitable<Expected<void>> DownloadFile(Context::Ptr ctx, std::string filePath, std::string url) override;
  // Sends the file's size as it is now, with no chunked encoding; only a 200
  // answer is a success. Writes the request's head to standard output first,
  // with the URL's query (signatures, credentials) left out.
  boost::asio::awaitable<Expected<void>> UploadFile(Context::Ptr ctx, std::string url, std::string filePath,
                                                    std::string contentType) override;

 private:
  http::Client client_;
};

// The system's trusted roots and the authorities in the certificates
// directory `certsDir`; what cannot be read is logged. Null when no context
// can be built (https transfers then trust the system's roots alone).
std::shared_ptr<boost::asio::ssl::context> TransferTLSContext(const std::string& certsDir);

}  // namespace dravik::orbistra

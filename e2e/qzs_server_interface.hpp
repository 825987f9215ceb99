// The file-transfer service as the controller adapter sees it.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace dravik::e2e {

class QzsServerInterface {
 public:
  virtual ~QzsServerInterface() = default;
  // Fetches `url` into `filePath`.
  virtual boost::asio::awaitable<Expected<void>> DownloadFile(Context::Ptr ctx, std::string filePath,
                                                              std::string url) = 0;
  // Puts the file at `filePath` to `url`; an empty `contentType` is derived
  // from the file's first bytes.
  virtual boost::asio::awaitable<Expected<void>> UploadFile(Context::Ptr ctx, std::string url, std::string filePath,
                                                            std::string contentType) = 0;
};

}  // namespace dravik::e2e

// The file-transfer service as the agent sees it.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace dravik::agent {

class serverInterface {
 public:
  virtual ~serverInterface() = default;
  // Puts the file at `filePath` to `url`; an empty `contentType` is derived
  // from the file's first bytes.
  virtual boost::asio::awaitable<Expected<void>> UploadFile(Context::Ptr ctx, std::string url, std::string filePath,
                                                            std::string contentType) = 0;
};

}  // namespace dravik::agent

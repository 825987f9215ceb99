// The controller adapter: the one object through which the agent reaches the
// E2E controller's API service.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent/ctlr_interface.hpp"
#include "common/context.hpp"
#include "e2e/system_interface.hpp"

namespace dravik::e2e {

class E2E : public agent::ctlrInterface {
 public:
  E2E(std::string apiServiceURL, std::string mgmtURL, std::map<std::string, std::string> nanoServiceURL,
      std::shared_ptr<systemInterface> system);

  Expected<void> Init(Context::Ptr ctx) override;
  std::string Mode() const override;
  std::string Version() const override;

  const std::string& APIServiceURL() const { return APIServiceURL_; }
  const std::string& StreamingAPIURL() const { return streamingAPIURL_; }

 private:
  std::map<std::string, std::string> NanoServiceURL_;
  std::string APIServiceURL_;
  std::string streamingAPIURL_;
  std::string MgmtURL_;
  std::shared_ptr<systemInterface> system_;
  Context::Ptr ctx_;
};

}  // namespace dravik::e2e

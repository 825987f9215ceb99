#include "e2e/constants.hpp"
#include "e2e/e2e.hpp"

namespace dravik::e2e {

E2E::E2E(std::string apiServiceURL, std::string mgmtURL, std::map<std::string, std::string> nanoServiceURL,
         std::shared_ptr<systemInterface> system)
    : NanoServiceURL_(std::move(nanoServiceURL)),
      APIServiceURL_(std::move(apiServiceURL)),
      MgmtURL_(std::move(mgmtURL)),
      system_(std::move(system)) {}

Expected<void> E2E::Init(Context::Ptr ctx) {
  ctx_ = std::move(ctx);
  if (!APIServiceURL_.empty()) {
    streamingAPIURL_ = APIServiceURL_;
  } else if (system_->GetDeployment() == "onboard") {
    APIServiceURL_ = kOnboardAPIServiceURL;
    streamingAPIURL_ = kOnboardStreamingAPIURL;
  } else {
    APIServiceURL_ = kExternalAPIServiceURL;
    streamingAPIURL_ = kExternalAPIServiceURL;
  }
  return {};
}

}  // namespace dravik::e2e

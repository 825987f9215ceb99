/*
 * Builds the controller adapter and brings it into service. The constructor only stores its
 * collaborators; Init then takes the context, settles both service URLs and branches on the
 * deployment. Onboard it must obtain the device description, otherwise it creates and starts the
 * Docker host channel.
 */
#include "e2e/constants.hpp"
#include "e2e/e2e.hpp"
#include "logging/logger.hpp"
#include "system/ssh.hpp"

namespace dravik::e2e {

E2E::E2E(std::string apiServiceURL, std::string mgmtURL, std::map<std::string, std::string> nanoServiceURL,
         std::shared_ptr<systemInterface> system, system::hostProgramsSettings hostPrograms,
         config::Configuration* configuration, std::shared_ptr<QzsServerInterface> qzsServer)
    : NanoServiceURL_(std::move(nanoServiceURL)),
      APIServiceURL_(std::move(apiServiceURL)),
      MgmtURL_(std::move(mgmtURL)),
      system_(std::move(system)),
      hostPrograms_(std::move(hostPrograms)),
      configuration_(configuration),
      qzsServer_(std::move(qzsServer)),
      dockerHostFactory_([this] { return system::NewDockerHost(hostPrograms_); }) {}

boost::asio::awaitable<Expected<void>> E2E::Init(Context::Ptr ctx) {
  ctx_ = std::move(ctx);
  const std::string deployment = system_->GetDeployment();
  if (!APIServiceURL_.empty()) {
    // A URL given to the constructor takes precedence over the deployment defaults and serves both
    // kinds of call.
    streamingAPIURL_ = APIServiceURL_;
  } else if (deployment == "onboard") {
    APIServiceURL_ = kOnboardAPIServiceURL;
    streamingAPIURL_ = kOnboardStreamingAPIURL;
  } else {
    APIServiceURL_ = kExternalAPIServiceURL;
    streamingAPIURL_ = kExternalAPIServiceURL;
  }

  if (deployment == "onboard") {
    auto info = co_await getDeviceInfo();
    // Onboard, a missing device description fails Init, unlike a host channel that does not start.
    if (!info) {
      logging::GetLogger("e2e").Errorf("{}", info.error());
      co_return info.error();
    }
    deviceInfo_ = std::move(*info);
    co_return Expected<void>();
  }
  dockerHost_ = dockerHostFactory_();
  // A channel that cannot start says so in its own log and refuses each
  // command with its reason; the adapter itself is usable without it.
  static_cast<void>(co_await dockerHost_->Init());
  co_return Expected<void>();
}

}  // namespace dravik::e2e

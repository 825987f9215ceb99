#include "e2e/docker_host_unavailable.hpp"

#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

constexpr const char* kUnavailable = "the docker host command channel is not available in this build";

class unavailableDockerHost : public dockerHostInterface {
 public:
  boost::asio::awaitable<Expected<void>> Init() override {
    logging::GetLogger("system").Errorf("{}", kUnavailable);
    co_return Error(kUnavailable);
  }
  boost::asio::awaitable<CmdOutput> ExecCmd(std::vector<std::string>) override {
    co_return CmdOutput{"", Error(kUnavailable)};
  }
  HostVersion GetHostVersion() const override { return {}; }
};

}  // namespace

std::shared_ptr<dockerHostInterface> UnavailableDockerHost() { return std::make_shared<unavailableDockerHost>(); }

}  // namespace dravik::e2e

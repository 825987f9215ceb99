#include "e2e/e2e.hpp"

namespace dravik::e2e {

boost::asio::awaitable<Expected<std::string>> E2E::ExecRPC(std::string) {
  co_return Error("RPC pass-through is not available in this build");
}

}  // namespace dravik::e2e

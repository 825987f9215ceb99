#include "e2e/e2e.hpp"

namespace dravik::e2e {

boost::asio::awaitable<void> E2E::EventStreamListener(Context::Ptr ctx, std::shared_ptr<agent::EventQueue>) {
  co_await ctx->Wait();
}

}  // namespace dravik::e2e

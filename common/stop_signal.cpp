#include "common/stop_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik {

asio::awaitable<Stop> StopSignal(Context::Ptr ctx, std::optional<std::chrono::milliseconds> timeLimit) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (timeLimit) {
    timer.expires_after(*timeLimit);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  if (!ctx) {
    co_await timer.async_wait(kNoThrow);
    co_return Stop::timeLimit;
  }
  auto first = co_await (ctx->Wait() || timer.async_wait(kNoThrow));
  co_return first.index() == 0 ? Stop::cancelled : Stop::timeLimit;
}

}  // namespace dravik

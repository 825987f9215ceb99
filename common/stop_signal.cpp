#include "common/stop_signal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.hpp"

namespace dravik {

asio::awaitable<Stop> StopSignal(Context::Ptr ctx, std::optional<std::chrono::milliseconds> timeLimit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (timeLimit) {
    timer.expires_after(*timeLimit);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  // A wait that ends with an error was cancelled, whether by the race it lost
  // or by `ctx` ending the task it runs in: only a wait that ran out is the
  // time limit.
  if (!ctx) {
    auto [error] = co_await timer.async_wait(kNoThrow);
    co_return error ? Stop::cancelled : Stop::timeLimit;
  }
  auto first = co_await (ctx->Wait() || timer.async_wait(kNoThrow));
  if (first.index() == 0) co_return Stop::cancelled;
  co_return std::get<0>(std::get<1>(first)) ? Stop::cancelled : Stop::timeLimit;
}

}  // namespace dravik

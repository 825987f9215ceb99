#include "common/task_group.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.hpp"

namespace dravik {

void TaskGroup::taskEnded() {
  --count_;
  // Every waiter looks again: one waits for a free place, another for none
  // left.
  for (auto* waiter : waiters_) waiter->cancel();
}

asio::awaitable<void> TaskGroup::waitForAnEnd(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(executor_, deadline);
  auto entry = waiters_.insert(waiters_.end(), &timer);
  // A task's end cancels the timer; a cancellation of the waiting task ends
  // the wait the same way, and the caller's loop tells which happened.
  (void)co_await timer.async_wait(kNoThrow);
  waiters_.erase(entry);
}

asio::awaitable<bool> TaskGroup::WaitBelow(std::size_t limit, const Context& ctx) {
  while (count_ >= limit) {
    if (ctx.Done()) co_return false;
    co_await waitForAnEnd(std::chrono::steady_clock::time_point::max());
  }
  co_return !ctx.Done();
}

asio::awaitable<bool> TaskGroup::Join(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count_ > 0 && std::chrono::steady_clock::now() < deadline) co_await waitForAnEnd(deadline);
  co_return count_ == 0;
}

asio::awaitable<void> TaskGroup::Join() {
  while (count_ > 0) co_await waitForAnEnd(std::chrono::steady_clock::time_point::max());
}

}  // namespace dravik

#include "common/wait_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik {

void WaitGroup::Done() {
  if (--count_ > 0) return;
  for (auto* waiter : waiters_) waiter->cancel();
}

boost::asio::awaitable<bool> WaitGroup::Wait(std::chrono::steady_clock::duration limit) {
  if (count_ <= 0) co_return true;
  boost::asio::steady_timer timer(executor_, limit);
  auto entry = waiters_.insert(waiters_.end(), &timer);
  // Done() cancels the timer: the wait ends either way, the count tells why.
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  waiters_.erase(entry);
  co_return count_ <= 0;
}

}  // namespace dravik

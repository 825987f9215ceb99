// A lock for coroutines sharing one executor, held across suspensions (a
// WebSocket write that must not interleave with another). Use it only on its
// executor's thread.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.hpp"

namespace dravik {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->slot_.try_receive([](auto...) {});
    }

   private:
    AsyncMutex* mutex_;
  };

  explicit AsyncMutex(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

  // Waits for the lock; none when the waiting coroutine was cancelled.
  boost::asio::awaitable<std::optional<Guard>> Lock() {
    // A free lock is taken at once: an awaited send would cost a round of
    // the event loop for every write of the session.
    if (slot_.try_send(boost::system::error_code{})) co_return Guard(this);
    auto [error] = co_await slot_.async_send(boost::system::error_code{}, kNoThrow);
    if (error) co_return std::nullopt;
    co_return Guard(this);
  }

 private:
  // Holds one token while the lock is taken; a second sender waits.
  boost::asio::experimental::channel<void(boost::system::error_code)> slot_;
};

}  // namespace dravik

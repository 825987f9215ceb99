// Counts the long-lived tasks of a session so that its owner can wait for
// them to end, with a limit. Use it only on its executor's thread.
#pragma once

#include <chrono>
#include <list>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace dravik {

class WaitGroup {
 public:
  explicit WaitGroup(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int count = 1) { count_ += count; }
  // Releases one count; the last one wakes every waiter.
  void Done();
  int Count() const { return count_; }

  // True when the count is zero, false when `limit` passed first.
  boost::asio::awaitable<bool> Wait(std::chrono::steady_clock::duration limit);

 private:
  boost::asio::any_io_executor executor_;
  int count_ = 0;
  std::list<boost::asio::steady_timer*> waiters_;
};

}  // namespace dravik

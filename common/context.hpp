// A cancellation scope for the tasks and requests of one owner: Cancel() ends
// every task spawned in it, every wait in it, and every child context. This
// is how a whole session is torn down without each object registering its
// own sockets and timers. Use a context only on its executor's thread.
//
// The agent's threading model: every task of the agent and its adapter runs
// on one I/O thread, so state shared between tasks needs no lock (only the
// points where a task waits can interleave others). Blocking work (SSH, file
// and process waits) runs on worker threads and hands its result back to the
// I/O thread; the only other thread is the forced exit after a signal, which
// touches nothing but the process log.
#pragma once

#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

namespace dravik {
namespace asio = boost::asio;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;

  static Ptr Background(asio::any_io_executor executor);
  // A context that ends with this one, or earlier through its own Cancel().
  Ptr WithCancel();
  // The same, ending by itself once `limit` has passed. Cancel it when done
  // with it: until then its timer keeps it alive.
  Ptr WithTimeout(std::chrono::steady_clock::duration limit);

  void Cancel();
  bool Done() const { return cancelled_; }
  const asio::any_io_executor& Executor() const { return executor_; }

  // Runs `task` on the executor. Cancelling the context delivers a terminal
  // cancellation to whatever the task is awaiting. A task started in an ended
  // context still runs and should look at Done() first. `onExit` receives the
  // task's escaped exception, if any (cancellation included).
  template <class OnExit>
  void Spawn(asio::awaitable<void> task, OnExit onExit);

  // Completes when the context ends.
  asio::awaitable<void> Wait();
  // Sleeps for `duration`; false when the context ended first.
  asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration duration);

  // While it lives, ending the context cancels the wait of the timer it
  // watches: a wait that needs no coroutine of its own to learn of the end.
  class TimerWatch {
   public:
    TimerWatch(TimerWatch&& other) noexcept : context_(std::move(other.context_)), entry_(other.entry_) {}
    TimerWatch& operator=(TimerWatch&&) = delete;
    ~TimerWatch();

   private:
    friend class Context;
    TimerWatch(Ptr context, std::list<asio::steady_timer*>::iterator entry)
        : context_(std::move(context)), entry_(entry) {}
    Ptr context_;
    std::list<asio::steady_timer*>::iterator entry_;
  };
  // Call it only while the context runs (Done() is false).
  TimerWatch WatchTimer(asio::steady_timer& timer);

  explicit Context(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  asio::any_io_executor executor_;
  bool cancelled_ = false;
  std::list<asio::cancellation_signal> tasks_;
  std::list<asio::steady_timer*> sleepers_;
  std::vector<std::weak_ptr<Context>> children_;
};

template <class OnExit>
void Context::Spawn(asio::awaitable<void> task, OnExit onExit) {
  auto signal = tasks_.emplace(tasks_.end());
  asio::co_spawn(
      executor_, std::move(task),
      asio::bind_cancellation_slot(signal->slot(), [self = shared_from_this(), signal,
                                                    onExit = std::move(onExit)](std::exception_ptr error) mutable {
        self->tasks_.erase(signal);
        onExit(error);
      }));
}

}  // namespace dravik

// Tasks started together and waited for together. Each task is counted from
// its start until its exit handler has run, so an owner that joins its group
// never goes away while one of its tasks still runs; a producer can wait for
// fewer than a limit to run instead of starting work without bound.
//
// The agent runs every task on one I/O thread: a group, like a Context, is
// used only on its executor's thread and takes no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <list>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/context.hpp"

namespace dravik {

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` in `ctx`, whose end cancels it; `onExit` receives the
  // exception that escaped the task, if any.
  template <class OnExit>
  void Spawn(Context& ctx, asio::awaitable<void> task, OnExit onExit);
  // Runs `task` outside any context: only its own end stops it.
  template <class OnExit>
  void SpawnDetached(asio::awaitable<void> task, OnExit onExit);

  // Waits until fewer than `limit` tasks run; false when `ctx` ended first.
  asio::awaitable<bool> WaitBelow(std::size_t limit, const Context& ctx);
  // True once no task runs; false when `limit` passed first.
  asio::awaitable<bool> Join(std::chrono::steady_clock::duration limit);
  // Waits however long it takes: for tasks of a context that has ended.
  asio::awaitable<void> Join();

  std::size_t Count() const { return count_; }

 private:
  void taskEnded();
  // Sleeps until a task ends or `limit` passes.
  asio::awaitable<void> waitForAnEnd(std::chrono::steady_clock::time_point deadline);

  asio::any_io_executor executor_;
  std::size_t count_ = 0;
  std::list<asio::steady_timer*> waiters_;
};

template <class OnExit>
void TaskGroup::Spawn(Context& ctx, asio::awaitable<void> task, OnExit onExit) {
  ++count_;
  ctx.Spawn(std::move(task), [this, onExit = std::move(onExit)](std::exception_ptr error) mutable {
    onExit(error);
    taskEnded();
  });
}

template <class OnExit>
void TaskGroup::SpawnDetached(asio::awaitable<void> task, OnExit onExit) {
  ++count_;
  asio::co_spawn(executor_, std::move(task), [this, onExit = std::move(onExit)](std::exception_ptr error) mutable {
    onExit(error);
    taskEnded();
  });
}

}  // namespace dravik

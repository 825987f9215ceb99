/*
 * Keeps a tree of cancellation scopes, each listing its running tasks, waiting timers and
 * children. Cancel() marks the scope ended, then stops all three, descending the tree. Children
 * are held weakly, so a parent does not keep them alive.
 */
#include "common/context.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.hpp"

namespace dravik {

Context::Ptr Context::Background(asio::any_io_executor executor) {
  return std::make_shared<Context>(std::move(executor));
}

Context::Ptr Context::WithCancel() {
  auto child = std::make_shared<Context>(executor_);
  if (cancelled_) {
    child->cancelled_ = true;
    return child;
  }
  // Drops children that are already gone, so a long-lived parent's list does not grow with each
  // one it ever had.
  std::erase_if(children_, [](const auto& weak) { return weak.expired(); });
  children_.push_back(child);
  return child;
}

Context::Ptr Context::WithTimeout(std::chrono::steady_clock::duration limit) {
  auto child = WithCancel();
  // The context is a parameter, not a capture: parameters live in the coroutine's frame, while the
  // lambda is gone before the sleep ends.
  auto expire = [](Ptr context, std::chrono::steady_clock::duration after) -> asio::awaitable<void> {
    if (co_await context->Sleep(after)) context->Cancel();
  };
  child->Spawn(expire(child, limit), [](std::exception_ptr) {});
  return child;
}

void Context::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // Completions are posted, never run inside emit(), so the lists stay intact
  // while they are walked.
  for (auto& signal : tasks_) signal.emit(asio::cancellation_type::terminal);
  for (auto* timer : sleepers_) timer->cancel();
  auto children = std::move(children_);
  for (auto& weak : children)
    if (auto child = weak.lock()) child->Cancel();
}

Context::TimerWatch::~TimerWatch() {
  if (context_) context_->sleepers_.erase(entry_);
}

Context::TimerWatch Context::WatchTimer(asio::steady_timer& timer) {
  return TimerWatch(shared_from_this(), sleepers_.insert(sleepers_.end(), &timer));
}

asio::awaitable<bool> Context::Sleep(std::chrono::steady_clock::duration duration) {
  if (cancelled_) co_return false;
  asio::steady_timer timer(executor_, duration);
  const auto watch = WatchTimer(timer);
  auto [error] = co_await timer.async_wait(kNoThrow);
  // The timer may have expired just before Cancel(), with its success already queued, so the flag
  // is checked too.
  co_return !error && !cancelled_;
}

asio::awaitable<void> Context::Wait() {
  // g++ 12 miscompiles a co_await inside a loop condition: keep it in the body.
  for (;;) {
    const bool running = co_await Sleep(std::chrono::hours(24 * 365));
    if (!running) co_return;
  }
}

}  // namespace dravik

// Running an operation until it completes, its context ends or its time runs
// out, whichever comes first.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/context.hpp"
#include "common/no_throw.hpp"

namespace dravik {

// What stopped a bounded operation.
enum class Stop { cancelled, timeLimit };

namespace detail {

// Watches one bounded run for its stops: the context's end, the time limit
// and a cancellation of the awaiting coroutine, relayed to the run as a
// terminal cancellation. Shared with the timer's handler, which may run
// after the run is over.
class StopWatch {
 public:
  static std::shared_ptr<StopWatch> Start(const asio::any_io_executor& executor, const Context::Ptr& ctx,
                                          std::optional<std::chrono::milliseconds> timeLimit);
  explicit StopWatch(const asio::any_io_executor& executor) : timer_(executor) {}

  asio::cancellation_slot Slot() { return signal_.slot(); }
  void Stopped(Stop stop, asio::cancellation_type type);
  // Ends the watch (nothing reaches the run after it) and tells what stopped
  // the run, if anything did.
  std::optional<Stop> Finish();

 private:
  asio::steady_timer timer_;
  asio::cancellation_signal signal_;
  std::optional<Context::TimerWatch> contextWatch_;
  std::optional<Stop> stop_;
  bool finished_ = false;
};

}  // namespace detail

// Runs `work` until it completes, `ctx` (if given) ends or `timeLimit` (if
// given) passes, and returns its result or what stopped it; a stopped run is
// cancelled and its result dropped. A cancellation of the caller stops it as
// the context's end does. An exception escaping `work` is rethrown.
//
// One coroutine runs the work and a timer watches it: an awaitable race
// (`||`) took two coroutines and a group more per run, a sizeable part of a
// short controller call.
template <class T>
asio::awaitable<std::variant<T, Stop>> RunBounded(asio::awaitable<T> work, Context::Ptr ctx,
                                                  std::optional<std::chrono::milliseconds> timeLimit) {
  if (!ctx && !timeLimit) co_return co_await std::move(work);
  if (ctx && ctx->Done()) co_return Stop::cancelled;
  const auto executor = co_await asio::this_coro::executor;
  const auto watch = detail::StopWatch::Start(executor, ctx, timeLimit);
  const asio::cancellation_state callerState = co_await asio::this_coro::cancellation_state;
  auto callerSlot = callerState.slot();
  if (callerSlot.is_connected())
    callerSlot.assign([watch](asio::cancellation_type type) { watch->Stopped(Stop::cancelled, type); });

  std::optional<T> result;
  auto run = [](asio::awaitable<T> work, std::optional<T>& result) -> asio::awaitable<void> {
    result.emplace(co_await std::move(work));
  };
  auto [escaped] = co_await asio::co_spawn(executor, run(std::move(work), result),
                                           asio::bind_cancellation_slot(watch->Slot(), kNoThrow));
  if (callerSlot.is_connected()) callerSlot.clear();
  if (const auto stop = watch->Finish()) co_return *stop;
  if (escaped) std::rethrow_exception(escaped);
  co_return std::move(*result);
}

}  // namespace dravik

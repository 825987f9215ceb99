/*
 * Checks how cancellation, sleeping and time limits behave in a tree of Contexts that share one
 * io_context. Coroutines and posted handlers are set up first and advance only inside run(), whose
 * 5 s bound ends a test that hangs. Waits of 1 h are therefore never sat out: a test that finds
 * one finished knows that a cancel or a shorter limit ended it. Cancellation goes from parent to
 * child and not back.
 */
#include "common/context.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace dravik {
namespace {

using namespace std::chrono_literals;

class ContextTest : public ::testing::Test {
 protected:
  // Runs the loop until it is idle, at most a few seconds.
  void run() { io.run_for(5s); }
  asio::io_context io;
};

TEST_F(ContextTest, CancelEndsWaitsAndSleepsInChildren) {
  auto root = Context::Background(io.get_executor());
  auto child = root->WithCancel();
  bool waited = false;
  std::optional<bool> slept;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await child->Wait();
        waited = true;
      },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { slept = co_await child->Sleep(1h); }, asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Lets the two coroutines above reach their waits before the cancel.
        co_await root->Sleep(10ms);
        root->Cancel();
      },
      asio::detached);
  run();
  EXPECT_TRUE(waited);
  // An empty optional is not equal to false, so a sleep that never returned fails here too.
  EXPECT_EQ(slept, false);
  EXPECT_TRUE(child->Done());
  // A child made after the cancel starts out done.
  EXPECT_TRUE(root->WithCancel()->Done());
}

TEST_F(ContextTest, SleepThatRunsOutReportsTrue) {
  auto ctx = Context::Background(io.get_executor());
  std::optional<bool> slept;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { slept = co_await ctx->Sleep(1ms); }, asio::detached);
  run();
  EXPECT_EQ(slept, true);
}

TEST_F(ContextTest, CancelInterruptsWhateverASpawnedTaskAwaits) {
  auto ctx = Context::Background(io.get_executor());
  // Named because the coroutine uses `this` through the closure, which must outlive it.
  auto task = [this]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, 1h);
    co_await timer.async_wait(asio::use_awaitable);
  };
  std::exception_ptr exit;
  bool exited = false;
  ctx->Spawn(task(), [&](std::exception_ptr e) {
    exit = e;
    exited = true;
  });
  asio::post(io, [&] { ctx->Cancel(); });
  run();
  ASSERT_TRUE(exited);
  EXPECT_TRUE(exit) << "a cancelled wait ends the task with operation_aborted";
}

TEST_F(ContextTest, CancelOfChildLeavesParentRunning) {
  auto root = Context::Background(io.get_executor());
  auto child = root->WithCancel();
  // The loop never runs in this test: Done() has to change by the time Cancel() returns.
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(root->Done());
}

TEST_F(ContextTest, TimeoutEndsTheContextAfterItsLimitButNotItsParent) {
  auto root = Context::Background(io.get_executor());
  auto limited = root->WithTimeout(20ms);
  std::optional<bool> slept;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { slept = co_await limited->Sleep(1h); }, asio::detached);
  run();
  EXPECT_EQ(slept, false);
  EXPECT_TRUE(limited->Done());
  EXPECT_FALSE(root->Done());
}

TEST_F(ContextTest, TimeoutContextCancelledEarlyIsReleasedAtOnce) {
  auto root = Context::Background(io.get_executor());
  auto limited = root->WithTimeout(1h);
  std::weak_ptr<Context> watched = limited;
  asio::post(io, [&] {
    limited->Cancel();
    // Drops the test's own reference, so whatever still holds the context would show in `watched`.
    limited.reset();
  });
  run();
  EXPECT_TRUE(watched.expired()) << "the timer of a cancelled context must not keep it for its whole limit";
}

TEST_F(ContextTest, TimeoutEndsWithItsParent) {
  auto root = Context::Background(io.get_executor());
  auto limited = root->WithTimeout(1h);
  asio::post(io, [&] { root->Cancel(); });
  run();
  EXPECT_TRUE(limited->Done());
}

}  // namespace
}  // namespace dravik

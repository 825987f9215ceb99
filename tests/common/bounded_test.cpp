/*
 * Runs RunBounded through a table of cases, each on its own io_context, and compares the outcome
 * with the work's int or the Stop that ended it. The work is a timer; at 20 ms a second timer
 * cancels the context, the caller's slot or nothing. What has to win is due at 5, 10 or 20 ms, and
 * a time of 1 h stands for never within the 5 s run.
 */
#include "common/bounded.hpp"

#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace dravik {
namespace {

using namespace std::chrono_literals;

// What ends a bounded run, awaited inside a task of the context (as the
// agent's requests are) or outside any, and whether the work learns of it.
TEST(RunBoundedTest, EndsWithTheWorkOrWhatStoppedIt) {
  enum class Ender { none, context, caller };
  struct Case {
    std::string name;
    std::chrono::milliseconds workTime;
    bool withContext;
    bool taskOfTheContext;
    std::optional<std::chrono::milliseconds> timeLimit;
    Ender endedAt20ms;
    std::optional<Stop> expected;  // none: the work's own result
  };
  const Case cases[] = {
      {"work done first, context ended later", 5ms, true, true, 1h, Ender::context, std::nullopt},
      {"work done first, no context", 5ms, false, false, 1h, Ender::none, std::nullopt},
      {"time limit, no context", 1h, false, false, 10ms, Ender::none, Stop::timeLimit},
      {"time limit, context running", 1h, true, false, 10ms, Ender::none, Stop::timeLimit},
      {"context ended, no time limit", 1h, true, false, std::nullopt, Ender::context, Stop::cancelled},
      {"context ended, in its task, a long time limit", 1h, true, true, 1h, Ender::context, Stop::cancelled},
      {"caller cancelled, context running", 1h, true, false, 1h, Ender::caller, Stop::cancelled},
      {"caller cancelled, no context", 1h, false, false, 1h, Ender::caller, Stop::cancelled},
  };
  using Outcome = std::variant<int, Stop>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ctx = Context::Background(io.get_executor());
    std::optional<Outcome> outcome;
    bool workCancelled = false;
    // The coroutine reaches its captures through this closure, so it has to be a named local that
    // outlives the run.
    auto work = [&]() -> asio::awaitable<int> {
      asio::steady_timer timer(co_await asio::this_coro::executor, c.workTime);
      auto [error] = co_await timer.async_wait(kNoThrow);
      workCancelled = error == asio::error::operation_aborted;
      // Returned even after a cancelled wait, so a Stop in the outcome cannot come from the work
      // itself.
      co_return 7;
    };
    auto run = [&]() -> asio::awaitable<void> {
      // Named first: g++ 12 destroys temporaries of a co_await expression
      // too early.
      const Context::Ptr given = c.withContext ? ctx : nullptr;
      outcome = co_await RunBounded(work(), given, c.timeLimit);
    };
    asio::cancellation_signal caller;
    // Spawn ties the awaiting coroutine itself to the context, so Cancel reaches it as well as
    // RunBounded; the other branch gives the caller's signal a way in.
    if (c.taskOfTheContext)
      ctx->Spawn(run(), [](std::exception_ptr) {});
    else
      asio::co_spawn(io, run(), asio::bind_cancellation_slot(caller.slot(), asio::detached));
    asio::steady_timer later(io, 20ms);
    later.async_wait([&](boost::system::error_code) {
      if (c.endedAt20ms == Ender::context) ctx->Cancel();
      if (c.endedAt20ms == Ender::caller) caller.emit(asio::cancellation_type::terminal);
    });
    // Returns as soon as nothing is pending; 5 s only bounds a case that hangs.
    io.run_for(5s);
    ASSERT_TRUE(outcome.has_value());
    if (c.expected) {
      EXPECT_EQ(*outcome, Outcome(*c.expected));
      EXPECT_TRUE(workCancelled) << "a stopped run cancels its work";
    } else {
      EXPECT_EQ(*outcome, Outcome(7));
    }
  }
}

}  // namespace
}  // namespace dravik

#include "common/stop_signal.hpp"

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace dravik {
namespace {

using namespace std::chrono_literals;

// What ends a stop signal, awaited inside a task of the context (as the
// agent's requests are) or outside any.
TEST(StopSignalTest, TellsTheEndedContextFromTheTimeLimit) {
  struct Case {
    std::string name;
    bool withContext;
    bool taskOfTheContext;
    std::optional<std::chrono::milliseconds> timeLimit;
    bool cancelled;  // the context is cancelled 20 ms in
    Stop expected;
  };
  const Case cases[] = {
      {"time limit, no context", false, false, 10ms, false, Stop::timeLimit},
      {"time limit, context running", true, false, 10ms, false, Stop::timeLimit},
      {"context ended, no time limit", true, false, std::nullopt, true, Stop::cancelled},
      {"context ended, in its task, no time limit", true, true, std::nullopt, true, Stop::cancelled},
      {"context ended, in its task, a long time limit", true, true, 1h, true, Stop::cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ctx = Context::Background(io.get_executor());
    std::optional<Stop> stop;
    auto wait = [&]() -> asio::awaitable<void> {
      // Named first: g++ 12 destroys temporaries of a co_await expression
      // too early.
      const Context::Ptr given = c.withContext ? ctx : nullptr;
      stop = co_await StopSignal(given, c.timeLimit);
    };
    if (c.taskOfTheContext)
      ctx->Spawn(wait(), [](std::exception_ptr) {});
    else
      asio::co_spawn(io, wait(), asio::detached);
    asio::steady_timer later(io, 20ms);
    if (c.cancelled) later.async_wait([&](boost::system::error_code) { ctx->Cancel(); });
    io.run_for(5s);
    EXPECT_EQ(stop, c.expected);
  }
}

}  // namespace
}  // namespace dravik

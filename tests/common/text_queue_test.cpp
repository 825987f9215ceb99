#include "common/text_queue.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace dravik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The quick paths must keep the queue's order: a text sent while others wait
// for room goes after them, and a receiver takes buffered texts before
// those of waiting senders.
TEST(TextQueueTest, QuickSendsKeepTheOrderOfSendersWaitingForRoom) {
  asio::io_context io;
  TextQueue queue(io.get_executor(), 1);
  std::vector<std::string> received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await SendText(queue, "first"));
        // The queue is full now: "second" waits for room.
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await SendText(queue, "second")); }, asio::detached);
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await SendText(queue, "third")); }, asio::detached);
      },
      asio::detached);
  io.run_for(1s);
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto [error, text] = co_await ReceiveText(queue);
          EXPECT_FALSE(error);
          received.push_back(text);
        }
      },
      asio::detached);
  io.run_for(1s);
  EXPECT_EQ(received, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(TextQueueTest, ClosedQueueFailsBothWays) {
  asio::io_context io;
  TextQueue queue(io.get_executor(), 4);
  std::optional<boost::system::error_code> sent;
  std::optional<boost::system::error_code> taken;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await SendText(queue, "dropped by the close"));
        queue.close();
        sent = co_await SendText(queue, "late");
        taken = std::get<0>(co_await ReceiveText(queue));
      },
      asio::detached);
  io.run_for(1s);
  ASSERT_TRUE(sent && taken);
  EXPECT_EQ(*sent, asio::experimental::error::channel_closed);
  EXPECT_EQ(*taken, asio::experimental::error::channel_closed);
}

}  // namespace
}  // namespace dravik

// Texts handed from one of the agent's tasks to another. An awaited send or
// receive on a channel always completes through the scheduler, one round of
// the event loop (and a poll of the sockets) each, even when the channel
// could take or give the text at once; with thousands of events a second
// those rounds cost more than the events' own work. These take the text at
// once when they can and wait only while the queue is full or empty.
#pragma once

#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "common/no_throw.hpp"

namespace dravik {

using TextQueue = boost::asio::experimental::channel<void(boost::system::error_code, std::string)>;

// Fails when the queue is closed or the wait for room was cancelled.
inline boost::asio::awaitable<boost::system::error_code> SendText(TextQueue& queue, std::string text) {
  if (queue.try_send(boost::system::error_code{}, std::move(text))) co_return boost::system::error_code{};
  auto [error] = co_await queue.async_send(boost::system::error_code{}, std::move(text), kNoThrow);
  co_return error;
}

// The error is set when the queue is closed or the wait was cancelled.
inline boost::asio::awaitable<std::tuple<boost::system::error_code, std::string>> ReceiveText(TextQueue& queue) {
  std::tuple<boost::system::error_code, std::string> taken;
  const bool ready = queue.try_receive([&taken](boost::system::error_code error, std::string text) {
    taken = {error, std::move(text)};
  });
  if (ready) co_return taken;
  co_return co_await queue.async_receive(kNoThrow);
}

}  // namespace dravik

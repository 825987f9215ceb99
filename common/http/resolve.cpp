/*
 * Turns a target into endpoints. A literal address is parsed on the spot, without a lookup. A host
 * name goes to the resolver, whose handler passes the result through a channel, so the waiting
 * coroutine can be cancelled apart from the lookup.
 */
#include "common/http/resolve.hpp"

#include <memory>
#include <string>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.hpp"

namespace dravik::http {
namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

asio::awaitable<Resolved> Resolve(const Target& target) {
  Resolved resolved;
  if (target.hostIsAddress) {
    const auto address = asio::ip::make_address(target.host, resolved.error);
    if (!resolved.error) resolved.endpoints.emplace_back(address, target.port);
    co_return resolved;
  }
  const auto executor = co_await asio::this_coro::executor;
  using Answer = asio::experimental::channel<void(error_code, tcp::resolver::results_type)>;
  // Room for one result lets the handler deliver it even when nobody is receiving yet or any more.
  auto answer = std::make_shared<Answer>(executor, 1);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  resolver->async_resolve(target.host, std::to_string(target.port),
                          [answer, resolver](error_code ec, tcp::resolver::results_type results) {
                            answer->try_send(ec, std::move(results));
                          });
  auto [ec, results] = co_await answer->async_receive(kNoThrow);
  // Cancelling the wait gives the channel's own error, mapped here to the one callers are
  // promised.
  if (ec == asio::experimental::channel_errc::channel_cancelled) ec = asio::error::operation_aborted;
  resolved.error = ec;
  if (!ec)
    for (const auto& entry : results) resolved.endpoints.push_back(entry.endpoint());
  co_return resolved;
}

}  // namespace dravik::http

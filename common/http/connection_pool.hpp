// The connections a client keeps open between requests, each for the origin
// it was opened to; copies of a client share one pool.
//
//   auto stream = pool->Take(origin, executor);   // an idle connection, or none
//   ... one exchange on it, or on a new one ...
//   pool->Put(origin, std::move(*stream));        // only after a clean exchange
//
// A pool is used on one thread, the thread of the I/O context its
// connections belong to. Nothing in it waits: an idle connection has no
// pending operation, so it neither keeps an I/O context running nor delays
// its end. For the same reason an idle connection past its time is closed at
// the pool's next use, not by a timer of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include "common/http/byte_stream.hpp"
#include "common/http/idle_limits.hpp"

namespace dravik::http {

// Where a connection goes and whom it trusts there: a connection serves
// another request only if that request would have opened the same one.
struct Origin {
  bool secure = false;
  std::string host;  // also the name the server's certificate was checked against
  std::uint16_t port = 0;
  const boost::asio::ssl::context* tls = nullptr;  // the verifying context; none for http
  friend bool operator==(const Origin&, const Origin&) = default;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(IdleLimits limits);

  // The most recently used idle connection to `origin` on `executor`'s
  // context whose peer has neither closed it nor sent anything since; the
  // pool lets go of it. Connections found closed are dropped on the way.
  std::optional<ByteStream> Take(const Origin& origin, const boost::asio::any_io_executor& executor);

  // Keeps `stream`, whose last exchange ended cleanly and allows another,
  // for a later request to `origin`. Beyond the limit, the origin's
  // longest idle connection is closed.
  void Put(Origin origin, ByteStream stream);

  // Closes the idle connections of `context`, which is shutting down: a
  // socket must not outlive its context, and a client may well outlive it.
  void Forget(boost::asio::execution_context& context);

 private:
  struct Idle {
    Origin origin;
    boost::asio::execution_context* context;
    ByteStream stream;
    std::chrono::steady_clock::time_point since;
  };

  void closeExpired();

  IdleLimits limits_;
  std::list<Idle> idle_;  // the longest idle first
  // The contexts whose shutdown this pool hears of.
  std::vector<boost::asio::execution_context*> watched_;
};

}  // namespace dravik::http

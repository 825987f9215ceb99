/*
 * Idle connections sit in one list in the order they were put back; reuse starts at the newest end
 * and eviction at the oldest. Take and Put both drop expired entries first. Put also registers the
 * pool once with a service of the stream's I/O context, and that service calls Forget at shutdown,
 * so the sockets go before their context does.
 */
#include "common/http/connection_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace dravik::http {
namespace {

namespace asio = boost::asio;

// Hands the pools' idle connections of an I/O context back as it shuts down.
class idleConnectionsGuard final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit idleConnectionsGuard(asio::execution_context& context) : service(context) {}

  // Holds the pools weakly, so registration keeps no pool alive.
  void Watch(std::weak_ptr<ConnectionPool> pool) {
    std::erase_if(pools_, [](const std::weak_ptr<ConnectionPool>& watched) { return watched.expired(); });
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override {
    for (const auto& watched : pools_)
      if (auto pool = watched.lock()) pool->Forget(context());
    pools_.clear();
  }

  std::vector<std::weak_ptr<ConnectionPool>> pools_;
};

// An idle connection has no answer coming. Anything the peer sent while it
// sat idle (a close_notify, an error page, garbage) or its close means that
// it cannot carry another request.
bool quietAndOpen(ByteStream& stream) {
  // With TLS, bytes may already have left the socket and wait in OpenSSL's buffers, where the peek
  // below cannot see them.
  if (auto* tls = stream.Tls()) {
    SSL* handle = tls->native_handle();
    if (SSL_has_pending(handle) == 1 || BIO_pending(SSL_get_rbio(handle)) > 0) return false;
  }
  char byte;
  const auto peeked = ::recv(stream.next_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // A peek of 0 is the peer's close and 1 is unasked data; only "would block" means open and
  // quiet.
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::execution_context* contextOf(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

}  // namespace

ConnectionPool::ConnectionPool(IdleLimits limits) : limits_(limits) {}

std::optional<ByteStream> ConnectionPool::Take(const Origin& origin, const asio::any_io_executor& executor) {
  closeExpired();
  const auto* context = contextOf(executor);
  // The most recently used one is the likeliest to be open still.
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->context != context || it->origin != origin) continue;
    std::optional<ByteStream> taken;
    if (quietAndOpen(it->stream)) taken.emplace(std::move(it->stream));
    // Erasing yields the element after, so the next decrement lands on the one before: in A, B, C,
    // dropping C leads to B.
    it = idle_.erase(it);
    if (taken) return taken;
  }
  return std::nullopt;
}

void ConnectionPool::Put(Origin origin, ByteStream stream) {
  closeExpired();
  // Must precede the eviction below: with a limit of 0 and no match, 0 >= 0 would erase the end
  // iterator.
  if (limits_.perOrigin == 0) return;
  auto* context = contextOf(stream.get_executor());
  if (std::find(watched_.begin(), watched_.end(), context) == watched_.end()) {
    asio::use_service<idleConnectionsGuard>(*context).Watch(weak_from_this());
    watched_.push_back(context);
  }
  const auto sameOrigin = [&](const Idle& idle) { return idle.context == context && idle.origin == origin; };
  // With a limit of 2 and two kept, the first match, idle longest, goes and the new one makes two
  // again.
  if (static_cast<std::size_t>(std::count_if(idle_.begin(), idle_.end(), sameOrigin)) >= limits_.perOrigin)
    idle_.erase(std::find_if(idle_.begin(), idle_.end(), sameOrigin));
  idle_.push_back(Idle{std::move(origin), context, std::move(stream), std::chrono::steady_clock::now()});
}

void ConnectionPool::Forget(asio::execution_context& context) {
  idle_.remove_if([&](const Idle& idle) { return idle.context == &context; });
  // A later context may reuse this address and must be registered afresh.
  std::erase(watched_, &context);
}

void ConnectionPool::closeExpired() {
  const auto now = std::chrono::steady_clock::now();
  idle_.remove_if([&](const Idle& idle) { return now - idle.since >= limits_.timeout; });
}

}  // namespace dravik::http

// The HTTP/1.1 client of the agent: calls to the controller's API service,
// discovery at the management server, and file transfers against the URLs the
// server hands out (streamed both ways, so that memory does not grow with a
// file's size).
//
//   http::Client client;                      // https against the system's roots
//   http::Request request{"GET", url, {{"User-Agent", agent}}, {}};
//   auto response = co_await client.Do(ctx, std::move(request));
//
// The client adds no header of its own beyond Host, and Content-Length where
// the request has a body or its method defines one; it uses no proxy and
// follows no redirect (a 3xx is an answer like any other).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/idle_limits.hpp"

namespace boost::asio::ssl {
class context;
}

namespace dravik::http {

class ConnectionPool;

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};
using Fields = std::vector<Field>;

// A request body read from an open file as it is sent: `size` bytes from the
// file's current offset, announced by that Content-Length. A file that holds
// fewer bytes by then fails the request instead of sending a shorter body.
struct FileBody {
  int fd = -1;
  std::uint64_t size = 0;
};

struct Request {
  std::string method;  // sent as given: the caller decides the letter case
  std::string url;     // absolute http or https URL
  Fields headers;      // sent in this order, after Host
  // Sent with its length: a text whole, a file as it is read.
  std::variant<std::string, FileBody> body;
};

struct Response {
  unsigned status = 0;
  Fields headers;  // in the order received
  std::string body;
  // The body went beyond the request's cap and was not kept: the answer is
  // its status and headers (see kDefaultMaxBodySize).
  bool bodyDiscarded = false;

  // The value of the first header named `name`, in any letter case.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// Answers are read whole into memory, up to a cap. A larger body fails a
// successful (2xx) answer, whose body is normally what was asked for; any
// other answer comes back with its status and headers and without its body,
// since its status is the answer and is known before the body arrives.
inline constexpr std::size_t kDefaultMaxBodySize = std::size_t{64} * 1024 * 1024;

struct RequestOptions {
  // For the whole exchange (connect, TLS handshake, request, answer and body).
  // Without one a request lasts until it is answered or cancelled.
  std::optional<std::chrono::milliseconds> timeLimit;
  std::size_t maxBodySize = kDefaultMaxBodySize;
  // False for a caller that reads no successful answer's body: such an
  // answer beyond the cap then comes back without it, as the others do.
  bool successBodyNeeded = true;
};

// A streamed answer's lines are read whole; one longer than this (far beyond
// any event the controller writes) ends the stream rather than growing memory
// without bound.
inline constexpr std::size_t kDefaultMaxLineSize = std::size_t{1024} * 1024;

struct StreamOptions {
  std::size_t maxLineSize = kDefaultMaxLineSize;
};

// Receives one line of a streamed answer, its line feed included. The next
// line is read only once the returned task completes, so a slow receiver
// holds the stream back instead of queueing the lines here.
using LineHandler = std::function<boost::asio::awaitable<void>(std::string line)>;

// How a streamed answer ended: its status and why its body stopped (the end
// of the body is a reason like any other).
struct StreamEnd {
  unsigned status = 0;
  Error reason{""};
};

// Whether to go on reading an answer's body.
enum class Reading { more, enough };

// Takes an answer as it arrives: its head once, then its body in pieces, in
// order. An error from either ends the exchange with that error; `enough`
// stops reading and ends it without one.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual Expected<Reading> Head(unsigned status, const Fields& headers) = 0;
  virtual Expected<Reading> Body(std::string_view piece) = 0;
};

// The head of `request` (request line and header lines, up to and including
// the blank line) exactly as the client would write it.
Expected<std::string> RequestHead(Request request);

// A connection is kept open after an answer that allows it (HTTP/1.1
// without "Connection: close", 1.0 with keep-alive) once the request and the
// whole answer went through, and serves a later request to the same origin;
// copies of a Client share these connections, so callers keep one Client per
// kind of peer. A streamed answer's connection, one whose body was not read
// to its end, and one whose request failed or was cancelled are closed. A
// kept connection is used only if its peer has neither closed it nor sent
// anything since; one that the peer closes as the request goes out gives
// that request once more to a new connection if no answer had begun and it
// is safe to send it twice (nothing of it went out, or its method is GET,
// HEAD, OPTIONS or TRACE). A Client and its copies are used on one thread.
// A failed request's error names it by its method and its URL, shown without
// its credentials (RedactURL).
class Client {
 public:
  // `tls` decides whom https requests trust; none means the system's default
  // roots. The peer's certificate chain and host name are verified whatever
  // the context's own verify mode says.
  explicit Client(std::shared_ptr<boost::asio::ssl::context> tls = nullptr, IdleLimits idle = {});

  // Sends `request` and reads the whole answer, whatever its status. Ends
  // early with an error when `ctx` (if given) ends or the calling coroutine
  // is cancelled.
  boost::asio::awaitable<Expected<Response>> Do(Context::Ptr ctx, Request request, RequestOptions options = {}) const;

  // Sends `request` and hands the answer's body to `onLine` line by line as it
  // arrives, whatever the status, until the body ends, fails or `ctx` ends;
  // there is no time limit. An error means that no answer came (the request
  // could not be sent, or the connection failed before the answer's head).
  // A last line without a line feed is incomplete and not handed on.
  boost::asio::awaitable<Expected<StreamEnd>> Stream(Context::Ptr ctx, Request request, LineHandler onLine,
                                                     StreamOptions options = {}) const;

  // Sends `request` and hands the answer to `sink` as it arrives, whatever
  // its status, until the body ends, the sink has enough, `ctx` ends or
  // `timeLimit` (if given) passes. Returns the answer's status; an error
  // means that the exchange failed before the sink had what it wanted (the
  // sink's own errors are returned unchanged).
  boost::asio::awaitable<Expected<unsigned>> Transfer(
      Context::Ptr ctx, Request request, ResponseSink& sink,
      std::optional<std::chrono::milliseconds> timeLimit = std::nullopt) const;

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace dravik::http

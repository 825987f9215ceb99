// The one translation unit of the client that holds Beast's HTTP code: keep
// it that way, it is among the slowest files of the project to compile.
#include "common/http/client.hpp"

#include <unistd.h>

#include <cerrno>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/bounded.hpp"
#include "common/errno_text.hpp"
#include "common/http/byte_stream.hpp"
#include "common/http/connection_pool.hpp"
#include "common/http/header_syntax.hpp"
#include "common/http/redact_url.hpp"
#include "common/http/tls.hpp"
#include "common/http/url.hpp"
#include "common/no_throw.hpp"

namespace dravik::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

// Far above anything the controller or the management server sends.
constexpr std::uint32_t kMaxHeaderSize = 64 * 1024;
constexpr std::string_view kCancelled = "request cancelled";

using BeastRequest = bhttp::request<bhttp::string_body>;

// Servers expect a length on these even when the body is empty.
bool methodDefinesBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

Expected<BeastRequest> buildRequest(Request& request, const Target& target) {
  if (!IsToken(request.method)) return Errorf("invalid method \"{}\"", request.method);
  BeastRequest built;
  built.method_string(request.method);
  built.target(target.requestTarget);
  built.version(11);
  built.set(bhttp::field::host, target.hostHeader);
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Errorf("invalid header field name \"{}\"", name);
    if (!IsFieldValue(value)) return Errorf("invalid header field value for \"{}\"", name);
    built.insert(name, value);
  }
  if (const auto* file = std::get_if<FileBody>(&request.body)) {
    built.content_length(file->size);
  } else {
    auto& text = std::get<std::string>(request.body);
    if (!text.empty() || methodDefinesBody(request.method)) built.content_length(text.size());
    built.body() = std::move(text);
  }
  return built;
}

std::string stepFailure(std::string_view step, const error_code& ec) {
  if (ec == asio::error::operation_aborted) return std::string(kCancelled);
  return fmt::format("{}: {}", step, ec.message());
}

// What an exchange did on its connection, which decides what becomes of the
// connection and whether the request may go again on another one.
struct connectionUse {
  bool wrote = false;       // some of the request went out
  bool answered = false;    // some of an answer came in
  bool peerClosed = false;  // the exchange failed on the peer's close or reset
  bool reusable = false;    // it ended cleanly, and both sides allow another request on it

  void Wrote(std::size_t bytes, const error_code& ec) {
    wrote = wrote || bytes > 0;
    if (ec) peerClosed = closedByPeer(ec);
  }
  void Read(bool gotSome, const error_code& ec) {
    answered = answered || gotSome;
    if (ec) peerClosed = closedByPeer(ec);
  }

 private:
  static bool closedByPeer(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
  }
};

// Whether the connection may carry another request after this answer, read
// whole: both sides allow it, and nothing came after the answer.
template <class Parser>
bool allowsAnother(const BeastRequest& request, const Parser& parser, const beast::flat_buffer& buffer) {
  return request.keep_alive() && parser.keep_alive() && parser.get().result_int() != 101 && buffer.size() == 0;
}

// A file body is read and sent in pieces of this size, and a transferred
// answer's body read in pieces of the other: few system calls per megabyte,
// and the same footprint whatever the file's size. A chunked answer's piece
// is copied once more (from the parser's buffer), which a smaller piece keeps
// within the processor's cache.
constexpr std::size_t kFilePieceSize = 256 * 1024;
constexpr std::size_t kBodyPieceSize = 64 * 1024;

// Sends `file`'s bytes after the head that announced their number.
asio::awaitable<std::optional<Error>> writeFileBody(ByteStream& stream, const FileBody& file, connectionUse& use) {
  const auto piece = std::make_unique<char[]>(kFilePieceSize);
  for (std::uint64_t left = file.size; left > 0;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePieceSize));
    const ssize_t got = ::read(file.fd, piece.get(), wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) co_return Errorf("read body: {}", ErrnoText(errno));
    if (got == 0) co_return Errorf("read body: the file ended {} bytes before its announced length", left);
    auto [writeError, written] =
        co_await asio::async_write(stream, asio::buffer(piece.get(), static_cast<std::size_t>(got)), kNoThrow);
    use.Wrote(written, writeError);
    if (writeError) co_return Error(stepFailure("write", writeError));
    left -= static_cast<std::uint64_t>(got);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> writeRequest(ByteStream& stream, const BeastRequest& request,
                                                   const std::optional<FileBody>& file, connectionUse& use) {
  auto [writeError, written] = co_await bhttp::async_write(stream, request, kNoThrow);
  use.Wrote(written, writeError);
  if (writeError) co_return Error(stepFailure("write", writeError));
  if (file) co_return co_await writeFileBody(stream, *file, use);
  co_return std::nullopt;
}

asio::awaitable<Expected<Response>> exchange(ByteStream& stream, const BeastRequest& request,
                                             const RequestOptions& options, connectionUse& use) {
  if (auto failed = co_await writeRequest(stream, request, std::nullopt, use)) co_return std::move(*failed);

  // The parser reads at most what the buffer holds free, and an empty buffer
  // offers 512 bytes: without room reserved, a 6 MB answer took some 12,000
  // reads, each a trip through the reactor.
  beast::flat_buffer buffer;
  buffer.reserve(kBodyPieceSize);
  // Interim answers (1xx) come before the real one and are skipped.
  for (;;) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderSize);
    parser.body_limit(std::uint64_t{options.maxBodySize});
    parser.skip(request.method() == bhttp::verb::head);
    auto [readError, read] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    // The cap is met only once the whole head has been read.
    const bool beyondCap = readError == bhttp::error::body_limit;
    if (!beyondCap) use.Read(parser.got_some() || buffer.size() > 0, readError);
    auto& message = parser.get();
    const unsigned status = message.result_int();
    if (beyondCap && options.successBodyNeeded && status >= 200 && status < 300)
      co_return Errorf("response body larger than the limit of {} bytes", options.maxBodySize);
    if (readError && !beyondCap) co_return Error(stepFailure("read", readError));

    if (status >= 100 && status < 200 && status != 101) continue;
    Response response;
    response.status = status;
    for (const auto& field : message)
      response.headers.push_back(Field{std::string(field.name_string()), std::string(field.value())});
    if (beyondCap) {
      response.bodyDiscarded = true;
    } else {
      response.body = std::move(message.body());
      use.reusable = allowsAnother(request, parser, buffer);
    }
    co_return response;
  }
}

using BodyParser = bhttp::response_parser<bhttp::buffer_body>;

// Reads the head of the real answer, skipping interim ones (1xx), into a
// parser whose body the caller then reads piece by piece.
asio::awaitable<Expected<std::unique_ptr<BodyParser>>> readHead(ByteStream& stream, beast::flat_buffer& buffer,
                                                                connectionUse& use) {
  for (;;) {
    auto parser = std::make_unique<BodyParser>();
    parser->header_limit(kMaxHeaderSize);
    parser->body_limit(boost::none);
    auto [readError, read] = co_await bhttp::async_read_header(stream, buffer, *parser, kNoThrow);
    use.Read(parser->got_some() || buffer.size() > 0, readError);
    if (readError) co_return Error(stepFailure("read", readError));
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return parser;
  }
}

// How the reading of a body ended without an error.
enum class bodyEnd { whole, enough };

// Reads the body through `piece` (of `size` bytes) and hands each part that
// arrived to `take`, which returns an error to stop with it or `enough`.
template <class Take>
asio::awaitable<Expected<bodyEnd>> readBody(ByteStream& stream, beast::flat_buffer& buffer, BodyParser& parser,
                                            char* piece, std::size_t size, Take take) {
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = piece;
    body.size = size;
    // What the buffer already holds is parsed at once: Beast's read hands
    // even that over through the scheduler, a round of the event loop for
    // every chunk of a stream.
    boost::system::error_code readError = bhttp::error::need_more;
    if (buffer.size() > 0) {
      readError = {};
      buffer.consume(parser.put(buffer.data(), readError));
    }
    if (readError == bhttp::error::need_more) {
      auto [error, read] = co_await bhttp::async_read_some(stream, buffer, parser, kNoThrow);
      readError = error;
    }
    const std::string_view received(piece, size - body.size);
    if (!received.empty()) {
      Expected<Reading> taken = co_await take(received);
      if (!taken) co_return taken.error();
      if (*taken == Reading::enough) co_return bodyEnd::enough;
    }
    if (readError && readError != bhttp::error::need_buffer) co_return Error(stepFailure("read", readError));
  }
  co_return bodyEnd::whole;
}

// A streamed answer's body is read through a buffer of this size and handed
// on line by line.
constexpr std::size_t kStreamReadSize = 4096;

asio::awaitable<Expected<StreamEnd>> streamExchange(ByteStream& stream, const BeastRequest& request,
                                                    const LineHandler& onLine, const StreamOptions& options,
                                                    std::optional<unsigned>& answered, connectionUse& use) {
  if (auto failed = co_await writeRequest(stream, request, std::nullopt, use)) co_return std::move(*failed);

  beast::flat_buffer buffer;
  buffer.reserve(kStreamReadSize);  // see exchange(): a burst of lines then arrives in few reads
  auto parser = co_await readHead(stream, buffer, use);
  if (!parser) co_return parser.error();
  const unsigned status = (*parser)->get().result_int();
  answered = status;

  std::string line;
  char piece[kStreamReadSize];
  auto splitLines = [&](std::string_view received) -> asio::awaitable<Expected<Reading>> {
    for (std::size_t start = 0; start < received.size();) {
      const auto end = received.find('\n', start);
      if (end == std::string_view::npos) {
        line.append(received.substr(start));
        break;
      }
      line.append(received.substr(start, end + 1 - start));
      start = end + 1;
      if (line.size() > options.maxLineSize) break;
      co_await onLine(std::exchange(line, {}));
    }
    if (line.size() > options.maxLineSize) co_return Errorf("line longer than {} bytes", options.maxLineSize);
    co_return Reading::more;
  };
  auto ended = co_await readBody(stream, buffer, **parser, piece, sizeof piece, splitLines);
  co_return StreamEnd{status, ended ? Error("end of stream") : ended.error()};
}

// A body of a known length, read straight from the connection into `piece`
// (kBodyPieceSize bytes), after what came along with the head: a large
// download then costs one copy less than through the parser.
asio::awaitable<Expected<bodyEnd>> readLengthBody(ByteStream& stream, beast::flat_buffer& buffer, std::uint64_t length,
                                                  char* piece, ResponseSink& sink) {
  const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
  if (early > 0) {
    const auto data = buffer.cdata();
    auto taken = sink.Body(std::string_view(static_cast<const char*>(data.data()), early));
    if (!taken) co_return taken.error();
    buffer.consume(early);  // what remains came after the answer
    if (*taken == Reading::enough) co_return bodyEnd::enough;
    length -= early;
  }
  while (length > 0) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, kBodyPieceSize));
    auto [readError, read] = co_await stream.async_read_some(asio::buffer(piece, wanted), kNoThrow);
    if (read > 0) {
      auto taken = sink.Body(std::string_view(piece, read));
      if (!taken) co_return taken.error();
      if (*taken == Reading::enough) co_return bodyEnd::enough;
      length -= read;
    }
    if (readError == asio::error::eof) co_return Error(stepFailure("read", bhttp::error::partial_message));
    if (readError) co_return Error(stepFailure("read", readError));
  }
  co_return bodyEnd::whole;
}

asio::awaitable<Expected<unsigned>> transferExchange(ByteStream& stream, const BeastRequest& request,
                                                     const std::optional<FileBody>& file, ResponseSink& sink,
                                                     connectionUse& use) {
  if (auto failed = co_await writeRequest(stream, request, file, use)) co_return std::move(*failed);

  // The parser reads at most what the buffer holds free: room for a whole
  // piece keeps a large body from arriving a few kilobytes per read.
  beast::flat_buffer buffer;
  buffer.reserve(kBodyPieceSize);
  auto parser = co_await readHead(stream, buffer, use);
  if (!parser) co_return parser.error();
  const auto& head = (*parser)->get();
  const unsigned status = head.result_int();
  Fields headers;
  for (const auto& field : head) headers.push_back(Field{std::string(field.name_string()), std::string(field.value())});
  auto wanted = sink.Head(status, headers);
  if (!wanted) co_return wanted.error();
  // A HEAD's answer, a 204 or 304, or a zero length: no body follows.
  const bool bodiless = request.method() == bhttp::verb::head || (*parser)->is_done();
  if (*wanted == Reading::enough || bodiless) {
    use.reusable = bodiless && allowsAnother(request, **parser, buffer);
    co_return status;
  }

  const auto piece = std::make_unique<char[]>(kBodyPieceSize);
  const auto length = (*parser)->content_length();
  auto toSink = [&](std::string_view received) -> asio::awaitable<Expected<Reading>> { co_return sink.Body(received); };
  Expected<bodyEnd> ended = bodyEnd::whole;
  if (length && !(*parser)->chunked()) {
    ended = co_await readLengthBody(stream, buffer, *length, piece.get(), sink);
  } else {
    ended = co_await readBody(stream, buffer, **parser, piece.get(), kBodyPieceSize, toSink);
  }
  if (!ended) co_return ended.error();
  use.reusable = *ended == bodyEnd::whole && allowsAnother(request, **parser, buffer);
  co_return status;
}

// Why the connection for a request could not be opened.
Error connectFailure(const ConnectError& failed, const Target& target) {
  if (failed.error == asio::error::operation_aborted) return Error(std::string(kCancelled));
  switch (failed.step) {
    case ConnectError::Step::lookup: return Errorf("lookup {}: {}", target.host, failed.error.message());
    case ConnectError::Step::connect:
      return Errorf("connect to {}:{}: {}", target.host, target.port, failed.error.message());
    case ConnectError::Step::tlsName:
    case ConnectError::Step::tlsHandshake: break;
  }
  if (auto known = KnownTLSFailure(failed, target)) return Error(std::move(*known));
  return Error(stepFailure("tls handshake", failed.error));
}

// `text` with every copy of the request's URL shown redacted, for errors
// from below that quote it.
std::string withURLRedacted(std::string text, const Request& request) {
  if (request.url.empty()) return text;
  const std::string shown = RedactURL(request.url);
  for (auto at = text.find(request.url); at != std::string::npos; at = text.find(request.url, at + shown.size()))
    text.replace(at, request.url.size(), shown);
  return text;
}

// Every request error names its request, and these texts reach logs and the
// management server: the URL is shown without its credentials.
Error failure(const Request& request, const Error& error) {
  return Errorf("{} \"{}\": {}", request.method, RedactURL(request.url), withURLRedacted(error.Message(), request));
}

struct Prepared {
  Target target;
  std::shared_ptr<ssl::context> tls;
  BeastRequest request;
  bool fileBody = false;
};

// Everything that can be refused before connecting. The request's body moves
// into the prepared one; its method and URL stay for the error texts.
Expected<Prepared> prepare(Request& request, std::shared_ptr<ssl::context> tls) {
  auto target = ParseURL(request.url);
  if (!target) return Error(withURLRedacted(target.error().Message(), request));
  auto built = buildRequest(request, *target);
  if (!built) return failure(request, built.error());
  if (target->secure && !tls) {
    auto system = SystemTLSContext();
    if (!system) return failure(request, system.error());
    tls = *system;
  }
  const bool fileBody = std::holds_alternative<FileBody>(request.body);
  return Prepared{std::move(*target), std::move(tls), std::move(*built), fileBody};
}

// Whether a request that failed on a connection the peer had closed may go
// again: before any answer came, when none of it went out or when sending it
// twice is harmless (and its body can be sent again: a file's is read as it
// is sent).
bool resendable(const Prepared& prepared, const connectionUse& use) {
  if (!use.peerClosed || use.answered) return false;
  if (!use.wrote) return true;
  const auto method = prepared.request.method();
  const bool idempotent = method == bhttp::verb::get || method == bhttp::verb::head || method == bhttp::verb::options ||
                          method == bhttp::verb::trace;
  return idempotent && !prepared.fileBody;
}

// Runs `exchange`, called with a connection's stream and its connectionUse,
// on an idle connection to the target if `pool` holds one, else on a new
// one, and hands the connection back to `pool` when the exchange allows.
// The server may close an idle connection just as a request goes out on it;
// such a request goes once more, on a new connection, when resendable.
template <class Result, class Exchange>
asio::awaitable<Expected<Result>> perform(const Prepared& prepared, std::shared_ptr<ConnectionPool> pool,
                                          Context::Ptr ctx, Exchange exchange) {
  const Origin origin{prepared.target.secure, prepared.target.host, prepared.target.port,
                      prepared.target.secure ? prepared.tls.get() : nullptr};
  auto keepIfReusable = [&](ByteStream& stream, const connectionUse& use) {
    // A caller that ended meanwhile may have stopped between two reads.
    if (use.reusable && !(ctx && ctx->Done())) pool->Put(origin, std::move(stream));
  };
  if (auto idle = pool->Take(origin, co_await asio::this_coro::executor)) {
    connectionUse use;
    auto result = co_await exchange(*idle, use);
    if (result || !resendable(prepared, use)) {
      keepIfReusable(*idle, use);
      co_return result;
    }
  }
  auto connected = co_await Connect(prepared.target, prepared.tls);
  if (const auto* failed = std::get_if<ConnectError>(&connected)) co_return connectFailure(*failed, prepared.target);
  auto& stream = std::get<ByteStream>(connected);
  connectionUse use;
  auto result = co_await exchange(stream, use);
  keepIfReusable(stream, use);
  co_return result;
}

// Runs `work` until it completes, `ctx` (if given) ends or the time limit
// passes.
template <class Result>
asio::awaitable<Expected<Result>> bounded(asio::awaitable<Expected<Result>> work, Context::Ptr ctx,
                                          std::optional<std::chrono::milliseconds> timeLimit) {
  try {
    auto outcome = co_await RunBounded(std::move(work), std::move(ctx), timeLimit);
    if (const auto* stop = std::get_if<Stop>(&outcome)) {
      if (*stop == Stop::cancelled) co_return Error(std::string(kCancelled));
      co_return Errorf("time limit of {} ms exceeded", timeLimit->count());
    }
    co_return std::move(std::get<0>(outcome));
  } catch (const boost::system::system_error& e) {
    // The calling coroutine was cancelled between two steps.
    if (e.code() == asio::error::operation_aborted) co_return Error(std::string(kCancelled));
    co_return Error(e.code().message());
  }
}

// Passes everything on to a caller's sink and remembers whether the sink
// failed, so that its error is returned as it stands.
class sinkGuard : public ResponseSink {
 public:
  explicit sinkGuard(ResponseSink& sink) : sink_(sink) {}
  Expected<Reading> Head(unsigned status, const Fields& headers) override { return watch(sink_.Head(status, headers)); }
  Expected<Reading> Body(std::string_view piece) override { return watch(sink_.Body(piece)); }
  bool Failed() const { return failed_; }

 private:
  Expected<Reading> watch(Expected<Reading> outcome) {
    if (!outcome) failed_ = true;
    return outcome;
  }
  ResponseSink& sink_;
  bool failed_ = false;
};

}  // namespace

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const auto& field : headers)
    if (boost::algorithm::iequals(field.name, name)) return std::string_view(field.value);
  return std::nullopt;
}

Client::Client(std::shared_ptr<ssl::context> tls, IdleLimits idle)
    : tls_(std::move(tls)), pool_(std::make_shared<ConnectionPool>(idle)) {}

asio::awaitable<Expected<Response>> Client::Do(Context::Ptr ctx, Request request, RequestOptions options) const {
  auto prepared = prepare(request, tls_);
  if (!prepared) co_return prepared.error();
  if (ctx && ctx->Done()) co_return failure(request, Error(std::string(kCancelled)));

  auto exchangeOn = [&](ByteStream& stream, connectionUse& use) {
    return exchange(stream, prepared->request, options, use);
  };
  auto result = co_await bounded(perform<Response>(*prepared, pool_, ctx, exchangeOn), ctx, options.timeLimit);
  if (!result) co_return failure(request, result.error());
  co_return result;
}

Expected<std::string> RequestHead(Request request) {
  auto target = ParseURL(request.url);
  if (!target) return Error(withURLRedacted(target.error().Message(), request));
  auto built = buildRequest(request, *target);
  if (!built) return failure(request, built.error());
  // The serializer that sends requests renders the head, so that this is the
  // head as it goes on the wire.
  bhttp::request_serializer<bhttp::string_body> serializer(*built);
  serializer.split(true);
  std::string head;
  error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](error_code&, const auto& buffers) {
      head += beast::buffers_to_string(buffers);
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  if (ec) return failure(request, Error(ec.message()));
  return head;
}

asio::awaitable<Expected<StreamEnd>> Client::Stream(Context::Ptr ctx, Request request, LineHandler onLine,
                                                    StreamOptions options) const {
  auto prepared = prepare(request, tls_);
  if (!prepared) co_return prepared.error();
  if (ctx && ctx->Done()) co_return failure(request, Error(std::string(kCancelled)));

  std::optional<unsigned> answered;
  auto exchangeOn = [&](ByteStream& stream, connectionUse& use) {
    return streamExchange(stream, prepared->request, onLine, options, answered, use);
  };
  auto result = co_await bounded(perform<StreamEnd>(*prepared, pool_, ctx, exchangeOn), ctx, std::nullopt);
  if (result) co_return result;
  // Stopped while the body was being read: that is how this answer ended.
  if (answered) co_return StreamEnd{*answered, result.error()};
  co_return failure(request, result.error());
}

asio::awaitable<Expected<unsigned>> Client::Transfer(Context::Ptr ctx, Request request, ResponseSink& sink,
                                                     std::optional<std::chrono::milliseconds> timeLimit) const {
  auto prepared = prepare(request, tls_);
  if (!prepared) co_return prepared.error();
  if (ctx && ctx->Done()) co_return failure(request, Error(std::string(kCancelled)));

  std::optional<FileBody> file;
  if (const auto* given = std::get_if<FileBody>(&request.body)) file = *given;
  sinkGuard guarded(sink);
  auto exchangeOn = [&](ByteStream& stream, connectionUse& use) {
    return transferExchange(stream, prepared->request, file, guarded, use);
  };
  auto result = co_await bounded(perform<unsigned>(*prepared, pool_, ctx, exchangeOn), ctx, timeLimit);
  if (!result && !guarded.Failed()) co_return failure(request, result.error());
  co_return result;
}

}  // namespace dravik::http

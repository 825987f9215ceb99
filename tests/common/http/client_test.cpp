/*
 * Drives the HTTP client against servers on the loopback interface and compares the bytes sent,
 * the answers returned and the error messages. Client and server share one io_context, so both
 * advance only while RunFor or a loop in the test runs it. A test first sets the server's
 * behaviour and answer, then makes a request through Do, Stream or Transfer, then reads what the
 * server recorded. Derived fixtures add line streams, stop conditions with time bounds, and TLS
 * servers with certificates made for the test.
 */
#include "common/http/client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/http/refused_port.hpp"
#include "tests/common/http/test_certs.hpp"
#include "tests/common/http/test_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace dravik::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Behaviour;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawAnswer;
using testing::RefusedPort;
using testing::RunFor;
using ::testing::StartsWith;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

class ClientTest : public ::testing::Test {
 protected:
  // Blocks until the request has ended, by running the loop inside RunFor. That is also why the
  // default Client can be a temporary: it lives to the end of the calling expression, and the
  // request is over by then.
  Expected<Response> send(Request request, RequestOptions options = {}, Context::Ptr ctx = nullptr,
                          const Client& with = Client()) {
    return RunFor(io, with.Do(std::move(ctx), std::move(request), options));
  }
  // Ends `ctx` `delay` after this call (the timer counts from now); a test
  // that bounds the time from below starts its clock before calling it.
  void cancelAfter(const Context::Ptr& ctx, std::chrono::milliseconds delay) {
    // The handler holds the timer that runs it. Without that capture the timer would be destroyed
    // when this function returns, its wait would be aborted, and the handler, which ignores the
    // error code, would cancel the context far too early.
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([timer, ctx](boost::system::error_code) { ctx->Cancel(); });
  }

  // Declared before the server, which is built on it, so that it is constructed first and
  // destroyed last.
  asio::io_context io;
  TestServer server{io};
};

TEST_F(ClientTest, SendsOnlyHostLengthAndTheCallersHeaders) {
  struct Case {
    Request request;
    std::string expectedHead;  // after the request line
  };
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", server.Port());
  // Content-Length depends on method and body together: an empty GET or DELETE has none, an empty
  // POST states 0, and a GET with a body states its size, as the 6 bytes of ["aa"] show. The last
  // case pins that the caller's headers follow Host in the given order and that the odd "?&" in
  // the query is sent as written.
  const Case cases[] = {
      {{"GET", server.URL("/api/v2/getTopology"), {}, ""}, host + "\r\n"},
      {{"POST", server.URL("/api/v2/getNode"), {}, R"({"name":"n1"})"}, host + "Content-Length: 13\r\n\r\n"},
      {{"POST", server.URL("/api/v2/getNode"), {}, ""}, host + "Content-Length: 0\r\n\r\n"},
      {{"GET", server.URL("/local/getAggrLinkStats"), {}, R"(["aa"])"}, host + "Content-Length: 6\r\n\r\n"},
      {{"DELETE", server.URL("/x"), {}, ""}, host + "\r\n"},
      {{"GET",
        server.URL("/qzs-onboarding/device?&type=Dravik"),
        {{"Cookie", "SRV=abc"}, {"User-Agent", "qzDA/1.0"}},
        ""},
       host + "Cookie: SRV=abc\r\nUser-Agent: qzDA/1.0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto response = send(c.request);
    ASSERT_TRUE(response) << response.error().Message();
    const auto& received = server.Requests().back();
    // What is left of the URL after the server's base, query included, is the target expected in
    // the request line.
    const std::string target = c.request.url.substr(server.URL().size());
    EXPECT_EQ(received.head, fmt::format("{} {} HTTP/1.1\r\n", c.request.method, target) + c.expectedHead);
    // The body is a variant that can also hold a FileBody; these cases all use the string.
    EXPECT_EQ(received.body, std::get<std::string>(c.request.body));
  }
}

TEST_F(ClientTest, ReadsStatusHeadersAndBodyInTheirFramings) {
  // The same body arrives by Content-Length, in chunks of 3 and 2 bytes, by the close of the
  // connection, and after two interim answers. The 100 and 103 heads must be skipped: taking the
  // first one as the answer would give the wrong status and an empty body.
  const std::pair<std::string, std::string> answers[] = {
      {RawAnswer(200, "hello", {{"X-One", "1"}, {"x-two", "2"}}), "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", "hello"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", "hello"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + RawAnswer(200, "hello"),
       "hello"},
  };
  for (const auto& [raw, body] : answers) {
    // The handler keeps a reference into `answers`, which outlives the requests made with it.
    server.Respond([&raw](const auto&) { return raw; });
    auto response = send({"GET", server.URL("/"), {}, ""});
    ASSERT_TRUE(response) << raw << ": " << response.error().Message();
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, body) << raw;
  }
  server.Respond([](const auto&) { return RawAnswer(200, "hello", {{"X-One", "1"}, {"x-two", "2"}}); });
  auto response = send({"GET", server.URL("/"), {}, ""});
  ASSERT_TRUE(response);
  // The two headers given plus the Content-Length that RawAnswer adds.
  ASSERT_EQ(response->headers.size(), 3u);
  EXPECT_EQ(response->headers[0].name, "X-One");
  // Lookup ignores case, while the stored name keeps the spelling it was sent with.
  EXPECT_EQ(response->Header("X-TWO"), "2");
  EXPECT_EQ(response->Header("content-length"), "5");
  EXPECT_FALSE(response->Header("Location"));
}

TEST_F(ClientTest, HeadAnswerHasNoBodyWhateverItsLength) {
  // The ten bytes are announced but not sent, as is right for HEAD. A client that took the length
  // at its word would wait for them or report a partial message.
  server.Respond([](const auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"); });
  auto response = send({"HEAD", server.URL("/"), {}, ""});
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->body, "");
}

TEST_F(ClientTest, RedirectsAndErrorStatusesAreAnswersLikeAnyOther) {
  for (unsigned status : {301u, 302u, 307u, 404u, 500u}) {
    // Location points back at this same server, so a redirect that was followed would show up as a
    // second recorded request.
    server.Respond([&](const auto&) { return RawAnswer(status, "moved", {{"Location", server.URL("/elsewhere")}}); });
    const auto before = server.Requests().size();
    auto response = send({"GET", server.URL("/start"), {}, ""});
    ASSERT_TRUE(response) << status;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, "moved");
    EXPECT_EQ(response->Header("Location"), server.URL("/elsewhere"));
    EXPECT_EQ(server.Requests().size(), before + 1) << "nothing followed";
  }
}

TEST_F(ClientTest, BodyBeyondTheCapFailsTheRequest) {
  // Each framing needs its own way to notice the excess. A Content-Length of 11 tells it from the
  // head; the two chunks of 6 pass a cap of 10 only when added up to 12; the body that ends with
  // the connection has no stated size, so only counting what arrives can reveal it. The last
  // length is 64 MiB plus one byte.
  const std::pair<std::string, std::size_t> answers[] = {
      {RawAnswer(200, std::string(11, 'x')), 10},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nxxxxxx\r\n6\r\nxxxxxx\r\n0\r\n\r\n", 10},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(11, 'x'), 10},
      // Announced beyond the default cap: refused before a byte of body is read.
      {"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", kDefaultMaxBodySize},
  };
  for (const auto& [raw, cap] : answers) {
    server.Respond([&raw](const auto&) { return raw; });
    RequestOptions options;
    options.maxBodySize = cap;
    auto response = send({"GET", server.URL("/"), {}, ""}, options);
    ASSERT_FALSE(response) << raw;
    EXPECT_EQ(response.error().Message(),
              fmt::format("GET \"{}\": response body larger than the limit of {} bytes", server.URL("/"), cap));
  }
  server.Respond([](const auto&) { return RawAnswer(200, std::string(10, 'x')); });
  RequestOptions options;
  options.maxBodySize = 10;
  EXPECT_TRUE(send({"GET", server.URL("/"), {}, ""}, options)) << "a body of exactly the cap is read";
}

// The status of an answer that is not a success is the answer: a body beyond
// the cap is not kept, whichever way its length is given.
TEST_F(ClientTest, OtherAnswersBeyondTheCapKeepTheirStatusAndHeaders) {
  const std::string body(11, 'x');
  const std::pair<std::string, unsigned> answers[] = {
      {RawAnswer(404, body, {{"X-Reason", "gone"}}), 404},
      {"HTTP/1.1 503 Service Unavailable\r\nX-Reason: gone\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\nxxxxxx\r\n6\r\nxxxxxx\r\n0\r\n\r\n",
       503},
      {"HTTP/1.1 500 Internal Server Error\r\nX-Reason: gone\r\nConnection: close\r\n\r\n" + body, 500},
      // Announced beyond the cap: no byte of the body is waited for.
      {"HTTP/1.1 302 Found\r\nX-Reason: gone\r\nContent-Length: 67108865\r\n\r\n", 302},
  };
  // The server keeps the connection open after its answer. A client that tried to read on to the
  // end of a refused body would hang here, above all in the 500 case, whose body ends only with
  // the connection, and in the 302 case, whose body never comes.
  server.SetBehaviour(Behaviour::answerThenHold);
  for (const auto& [raw, status] : answers) {
    SCOPED_TRACE(status);
    server.Respond([&raw](const auto&) { return raw; });
    RequestOptions options;
    options.maxBodySize = 10;
    auto response = send({"GET", server.URL("/"), {}, ""}, options);
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->Header("X-Reason"), "gone");
    // Tells a body that was dropped from one that was empty, since both leave `body` empty.
    EXPECT_TRUE(response->bodyDiscarded);
    EXPECT_EQ(response->body, "");
  }
  server.SetBehaviour(Behaviour::answer);
  // Ten bytes are exactly the cap, so the body is kept and the flag stays false even for a 404.
  server.Respond([](const auto&) { return RawAnswer(404, std::string(10, 'x')); });
  RequestOptions options;
  options.maxBodySize = 10;
  auto within = send({"GET", server.URL("/"), {}, ""}, options);
  ASSERT_TRUE(within) << within.error().Message();
  EXPECT_FALSE(within->bodyDiscarded);
  EXPECT_EQ(within->body, std::string(10, 'x'));

  // A caller that reads no successful body takes a success the same way.
  server.Respond([](const auto&) { return RawAnswer(200, std::string(11, 'x')); });
  // The cap is still 10 and the body 11 bytes. With the option left at its default, the same 200
  // answer is an error, as BodyBeyondTheCapFailsTheRequest shows.
  options.successBodyNeeded = false;
  auto success = send({"GET", server.URL("/"), {}, ""}, options);
  ASSERT_TRUE(success) << success.error().Message();
  EXPECT_EQ(success->status, 200u);
  EXPECT_TRUE(success->bodyDiscarded);
}

TEST_F(ClientTest, AServerThatClosesEarlyFailsTheRequest) {
  // The message depends on whether anything had arrived. No byte at all reads as end of stream;
  // once a head or a body has begun, here 9 of 100 bytes or half a header name, the answer is a
  // partial message.
  const std::pair<std::string, std::string> answers[] = {
      {"", "read: end of stream"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", "read: partial message"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "read: partial message"},
  };
  for (const auto& [raw, failure] : answers) {
    server.Respond([&raw](const auto&) { return raw; });
    auto response = send({"GET", server.URL("/"), {}, ""});
    ASSERT_FALSE(response) << raw;
    EXPECT_EQ(response.error().Message(), fmt::format("GET \"{}\": {}", server.URL("/"), failure));
  }
}

TEST_F(ClientTest, RequestsThatCannotBeSentAreRefusedBeforeConnecting) {
  // The expected starts show how far each request got. A bad scheme or a relative URL fails before
  // there is a request to name, so those messages lack the method. The others begin with the
  // method as given, which is why an empty one leaves just a blank and a quote. Line breaks in a
  // method or header value must be refused, as they would add header lines of their own to the
  // request.
  const std::pair<Request, std::string> cases[] = {
      {{"GET", "ftp://127.0.0.1/x", {}, ""}, "unsupported protocol scheme \"ftp\""},
      {{"GET", "/api/v2/getTopology", {}, ""}, "parse \"/api/v2/getTopology\": "},
      {{"GET /x HTTP/1.1\r\nX-Injected: 1\r\n", server.URL("/"), {}, ""}, "GET /x HTTP/1.1\r\nX-Injected: 1\r\n \""},
      {{"", server.URL("/"), {}, ""}, " \""},
      {{"GET", server.URL("/"), {{"Cookie", "a=b\r\nX-Injected: 1"}}, ""}, "GET \""},
      {{"GET", server.URL("/"), {{"Bad Name", "x"}}, ""}, "GET \""},
  };
  for (const auto& [request, start] : cases) {
    auto response = send(request);
    ASSERT_FALSE(response) << request.method;
    EXPECT_THAT(response.error().Message(), StartsWith(start));
  }
  // Counted over the whole loop: none of the requests got as far as opening a connection to the
  // server.
  EXPECT_EQ(server.Connections(), 0);
}

// Collects a transferred answer.
struct CollectingSink : ResponseSink {
  unsigned status = 0;
  std::string body;
  // No body reaches npos in size, so by default the sink asks for more until the answer ends.
  std::size_t enoughAfter = std::string::npos;
  Expected<Reading> Head(unsigned s, const Fields&) override {
    status = s;
    return Reading::more;
  }
  // Takes the piece whole before it decides, so `body` can end up longer than `enoughAfter`. The
  // view is copied by the append, and nothing of it is kept afterwards.
  Expected<Reading> Body(std::string_view piece) override {
    body += piece;
    return body.size() >= enoughAfter ? Reading::enough : Reading::more;
  }
};

TEST_F(ClientTest, FileBodyIsSentWithItsAnnouncedLengthOrNotAtAll) {
  const dravik::testing::TempDir dir;
  const std::string path = (dir.Path() / "file_body").string();
  // The stream is a temporary, destroyed at the end of this statement, so the ten bytes are
  // flushed and the file is closed before it is opened for reading.
  std::ofstream(path, std::ios::binary) << "0123456789";
  // The file is unlinked right after this, yet its content stays readable through the descriptor
  // until that is closed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::unlink(path.c_str());

  CollectingSink sink;
  server.Respond([](const auto&) { return RawAnswer(200, "stored"); });
  // The length comes from the caller, not from the file. The descriptor stays the caller's too: it
  // is used for a second transfer below, and the test closes it.
  auto sent = RunFor(io, Client().Transfer(nullptr, {"PUT", server.URL("/f"), {}, FileBody{fd, 10}}, sink));
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent, 200u);
  EXPECT_EQ(sink.body, "stored");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "0123456789");
  EXPECT_THAT(server.Requests()[0].headers, ::testing::Contains(Field{"Content-Length", "10"}));

  // A file that holds less than announced (it shrank after its size was
  // taken) must not pass for a whole body.
  ::lseek(fd, 0, SEEK_SET);
  // The file still holds 10 bytes, so an announced length of 25 leaves the 15 that the message
  // names. Padding the body or sending it short would let the server take it for complete or wait
  // for the rest.
  auto shrunk = RunFor(io, Client().Transfer(nullptr, {"PUT", server.URL("/f"), {}, FileBody{fd, 25}}, sink));
  ::close(fd);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(
      shrunk.error().Message(),
      fmt::format("PUT \"{}\": read body: the file ended 15 bytes before its announced length", server.URL("/f")));
  // The one request counted is the first transfer's.
  EXPECT_EQ(server.Requests().size(), 1u) << "the cut body never completed a request";
}

TEST_F(ClientTest, SinkDecidesHowMuchOfTheBodyIsRead) {
  server.Respond([](const auto&) { return RawAnswer(500, std::string(100000, 'x')); });
  CollectingSink sink;
  // Far less than the 100000 bytes the server sends. The sink is handed whole pieces, so the test
  // cannot expect exactly 10 bytes, only that reading stopped before the end.
  sink.enoughAfter = 10;
  auto status = RunFor(io, Client().Transfer(nullptr, {"GET", server.URL("/"), {}, ""}, sink));
  ASSERT_TRUE(status) << status.error().Message();
  // The sink's early stop is a success: the caller still gets the status, and a 500 is a status
  // like another.
  EXPECT_EQ(*status, 500u);
  EXPECT_LT(sink.body.size(), 100000u);

  // An answer that has no body is not waited for, whatever length it names.
  server.SetBehaviour(Behaviour::answerThenHold);
  // A 204 has no body by definition, so the length of 10 must be ignored. As the server holds the
  // connection open, a client that believed it would run into the 5 s bound given below.
  server.Respond([](const auto&) { return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"); });
  CollectingSink none;
  auto noBody =
      RunFor(io, Client().Transfer(nullptr, {"PUT", server.URL("/"), {}, "x"}, none), std::chrono::seconds(5));
  ASSERT_TRUE(noBody) << noBody.error().Message();
  EXPECT_EQ(*noBody, 204u);
  server.SetBehaviour(Behaviour::answer);

  // A body in chunks, and one that ends with the connection, arrive whole too.
  for (const std::string& answer : {std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
                                    std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world")}) {
    server.Respond([answer](const auto&) { return answer; });
    CollectingSink whole;
    auto received = RunFor(io, Client().Transfer(nullptr, {"GET", server.URL("/"), {}, ""}, whole));
    ASSERT_TRUE(received) << received.error().Message();
    EXPECT_EQ(whole.body, "hello world");
  }

  struct RefusingSink : CollectingSink {
    Expected<Reading> Head(unsigned, const Fields&) override { return Error("disk full"); }
  } refusing;
  // The server still gives the last answer of the loop above. The sink fails on the head, and its
  // message comes back without the method and URL that the client puts in front of its own errors.
  auto refused = RunFor(io, Client().Transfer(nullptr, {"GET", server.URL("/"), {}, ""}, refusing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "disk full") << "the sink's own error is returned as it stands";
}

TEST_F(ClientTest, RefusedConnectionNamesTheAddress) {
  RefusedPort closed(io);
  const auto port = closed.Port();
  const std::string url = fmt::format("http://127.0.0.1:{}/", port);
  auto response = send({"GET", url, {}, ""});
  ASSERT_FALSE(response);
  // The address is named apart from the URL, so the message tells which endpoint turned the
  // connection down.
  EXPECT_EQ(response.error().Message(),
            fmt::format("GET \"{}\": connect to 127.0.0.1:{}: Connection refused", url, port));
}

TEST_F(ClientTest, IPv6LiteralHost) {
  // Held by pointer because construction throws on a host without an IPv6 loopback, and the test
  // is then skipped instead of failed.
  std::unique_ptr<TestServer> v6;
  try {
    v6 = std::make_unique<TestServer>(io, "::1");
  } catch (const boost::system::system_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  v6->Respond([](const auto&) { return RawAnswer(200, "six"); });
  const std::string url = fmt::format("http://[::1]:{}/internal/api/v2/getTopology", v6->Port());
  auto response = send({"GET", url, {}, ""});
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->body, "six");
  // The brackets belong to the Host header as well; without them the port could not be told from
  // the last group of the address.
  EXPECT_EQ(v6->Requests().at(0).head,
            fmt::format("GET /internal/api/v2/getTopology HTTP/1.1\r\nHost: [::1]:{}\r\n\r\n", v6->Port()));
}

// Adds a helper that runs Client::Stream to its end and returns the lines together with the way it
// ended. The handler writes into a local vector, which is valid because RunFor returns only after
// the stream is over.
class ClientStreamTest : public ClientTest {
 protected:
  struct Streamed {
    Expected<StreamEnd> end;
    std::vector<std::string> lines;
  };
  Streamed stream(std::string url, StreamOptions options = {}, Context::Ptr ctx = nullptr) {
    std::vector<std::string> lines;
    LineHandler onLine = [&lines](std::string line) -> asio::awaitable<void> {
      lines.push_back(std::move(line));
      co_return;
    };
    auto end = RunFor(io, Client().Stream(std::move(ctx), {"GET", std::move(url), {}, ""}, onLine, options));
    return {std::move(end), std::move(lines)};
  }
};

TEST_F(ClientStreamTest, HandsOnWholeLinesInEveryFramingWhateverTheStatus) {
  const std::string longLine = std::string(10000, 'x') + "\n";
  struct Case {
    std::string raw;
    std::vector<std::string> lines;
    unsigned status;
  };
  // Lines keep their newline, and text without one at the end, such as "unfinished", is not handed
  // on. Line ends need not match chunk ends: the chunks "ev:", " A\nd" and ":\n" have to come out
  // as "ev: A\n" and "d:\n". The line of 10001 bytes shows that a long line is joined from however
  // many reads it takes.
  const Case cases[] = {
      {RawAnswer(200, "event: A\ndata: {}\n\nunfinished"), {"event: A\n", "data: {}\n", "\n"}, 200},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nev:\r\n4\r\n A\nd\r\n2\r\n:\n\r\n0\r\n\r\n",
       {"ev: A\n", "d:\n"},
       200},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\none\n" + longLine + "two\n", {"one\n", longLine, "two\n"}, 200},
      {RawAnswer(404, "{\"error\":\"Not Found\"}\n"), {"{\"error\":\"Not Found\"}\n"}, 404},
  };
  for (const auto& c : cases) {
    server.Respond([&c](const auto&) { return c.raw; });
    auto [end, lines] = stream(server.URL("/api/stream/topology"));
    ASSERT_TRUE(end) << c.raw << ": " << end.error().Message();
    EXPECT_EQ(end->status, c.status);
    // Even an ordinary end carries a reason. The error side of the result is for a request that
    // got no answer at all.
    EXPECT_EQ(end->reason.Message(), "end of stream");
    EXPECT_EQ(lines, c.lines) << c.raw;
  }
  EXPECT_EQ(server.Requests().back().head,
            fmt::format("GET /api/stream/topology HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server.Port()));
}

TEST_F(ClientStreamTest, ALineBeyondTheMaximumEndsTheStream) {
  server.Respond([](const auto&) { return RawAnswer(200, "short\n" + std::string(5000, 'y') + "\nafter\n"); });
  // The line of 5000 bytes breaks the limit of 4200. What came before it has been handed on,
  // nothing after it is, and the stream ends with a reason and not with an error, since the head
  // had been received.
  auto [end, lines] = stream(server.URL("/"), {.maxLineSize = 4200});
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_EQ(end->reason.Message(), "line longer than 4200 bytes");
  EXPECT_EQ(lines, std::vector<std::string>{"short\n"});
}

TEST_F(ClientStreamTest, NoAnswerIsAnError) {
  // An empty answer closes the connection before any head, so there is no status to report and the
  // result is an error.
  server.Respond([](const auto&) { return std::string(); });
  auto [end, lines] = stream(server.URL("/"));
  ASSERT_FALSE(end);
  EXPECT_THAT(end.error().Message(), StartsWith(fmt::format("GET \"{}\": read: ", server.URL("/"))));
}

// The server sends its head and one line, then holds the connection open.
TEST_F(ClientStreamTest, LinesArriveAsSentAndTheContextEndsTheStream) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Lives outside the accept handler so that the connection stays open until the test ends.
  asio::ip::tcp::socket peer(io);
  acceptor.async_accept(peer, [&peer](boost::system::error_code ec) {
    if (ec) return;
    // Static because async_write does not copy the buffer, which must outlive this handler. There
    // is no closing chunk of size 0, so the stream cannot end by itself.
    static const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n";
    asio::async_write(peer, asio::buffer(answer), [](boost::system::error_code, std::size_t) {});
  });
  auto ctx = Context::Background(io.get_executor());
  std::vector<std::string> lines;
  LineHandler onLine = [&](std::string line) -> asio::awaitable<void> {
    lines.push_back(std::move(line));
    // Cancels from inside the line handler, so the stream must notice it once the handler has
    // returned. The line counts as delivered, and the status already received is kept in the
    // result.
    ctx->Cancel();
    co_return;
  };
  const auto started = Clock::now();
  const std::string url = fmt::format("http://127.0.0.1:{}/", acceptor.local_endpoint().port());
  auto end = RunFor(io, Client().Stream(ctx, {"GET", url, {}, ""}, onLine));
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_EQ(end->status, 200u);
  EXPECT_EQ(end->reason.Message(), "request cancelled");
  EXPECT_EQ(lines, std::vector<std::string>{"first\n"});
}

// Cancellation and time limits: every case must end promptly, long before the
// bound of RunFor, while the server still holds the connection.
class ClientStopTest : public ClientTest {
 protected:
  // Checks the message and that the request ended in the right window. The lower bound shows that
  // it was the stop that ended it and not an earlier failure; the 2 s on top allow for a slow
  // machine. `started` has to be taken before the timer is set, or the lower bound could be
  // missed. The message is built for GET, so other methods need their own check.
  void expectStopped(const Expected<Response>& response, const std::string& url, const std::string& why,
                     Clock::time_point started, std::chrono::milliseconds after) {
    const auto took = Clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Message(), fmt::format("GET \"{}\": {}", url, why));
    EXPECT_GE(took, after);
    EXPECT_LT(took, after + 2s);
  }
};

TEST_F(ClientStopTest, ContextEndsARequestTheServerNeverAnswers) {
  for (auto behaviour : {Behaviour::neverAnswer, Behaviour::neverRead}) {
    server.SetBehaviour(behaviour);
    // Made anew in each round, since a cancelled context stays cancelled.
    auto ctx = Context::Background(io.get_executor());
    const auto started = Clock::now();
    cancelAfter(ctx, 200ms);
    auto response = send({"GET", server.URL("/"), {}, ""}, {}, ctx);
    expectStopped(response, server.URL("/"), "request cancelled", started, 200ms);
  }
}

TEST_F(ClientStopTest, ContextEndsAWriteTheServerNeverTakes) {
  server.SetBehaviour(Behaviour::neverRead);
  auto ctx = Context::Background(io.get_executor());
  const auto started = Clock::now();
  cancelAfter(ctx, 200ms);
  // 64 MiB is far more than the socket buffers take while the server reads nothing, so the cancel
  // meets the client in the middle of its write and not while it waits for an answer.
  auto response = send({"PUT", server.URL("/"), {}, std::string(std::size_t{64} << 20, 'x')}, {}, ctx);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Message(), fmt::format("PUT \"{}\": request cancelled", server.URL("/")));
  EXPECT_LT(Clock::now() - started, 2200ms);
}

TEST_F(ClientStopTest, ContextEndsAConnectThatHangs) {
  // A listener whose accept queue is full drops new connection attempts, so
  // the client's connect waits for its retransmissions.
  asio::ip::tcp::acceptor full(io);
  full.open(asio::ip::tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  // The smallest queue that can be asked for, which the four connection attempts below are meant
  // to fill. Nothing ever accepts them.
  full.listen(0);
  std::vector<asio::ip::tcp::socket> queued;
  for (int i = 0; i < 4; ++i) {
    // Kept in the vector so that the attempts stay open while the client tries to connect.
    auto& socket = queued.emplace_back(io);
    socket.open(asio::ip::tcp::v4());
    // Lets connect return at once with the attempt under way. A blocking call could hang the test
    // on the very condition it sets up.
    socket.non_blocking(true);
    // Asio's own connect would wait for the attempt to complete.
    const auto endpoint = full.local_endpoint();
    ::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/", full.local_endpoint().port());
  auto ctx = Context::Background(io.get_executor());
  const auto started = Clock::now();
  cancelAfter(ctx, 300ms);
  auto response = send({"GET", url, {}, ""}, {}, ctx);
  expectStopped(response, url, "request cancelled", started, 300ms);
}

TEST_F(ClientStopTest, AnEndedContextSendsNothing) {
  auto ctx = Context::Background(io.get_executor());
  ctx->Cancel();
  auto response = send({"GET", server.URL("/"), {}, ""}, {}, ctx);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Message(), fmt::format("GET \"{}\": request cancelled", server.URL("/")));
  // The check for an ended context comes before the connect, so the server sees nothing.
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(ClientStopTest, CallersCancellationEndsTheRequest) {
  server.SetBehaviour(Behaviour::neverAnswer);
  asio::cancellation_signal signal;
  std::optional<Expected<Response>> result;
  Client client;
  // No context is given here: the request is stopped through the cancellation slot bound to its
  // co_spawn and must report the same "request cancelled" as with a context. `result` stays empty
  // until the request has ended, so the loop below can use it as its end condition while it runs
  // the io_context in short steps.
  asio::co_spawn(io, testing::StoreResult(client.Do(nullptr, {"GET", server.URL("/"), {}, ""}), result),
                 asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr e) { ASSERT_FALSE(e); }));
  asio::steady_timer timer(io, 200ms);
  timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  const auto started = Clock::now();
  while (!result && Clock::now() - started < 5s) io.run_one_for(100ms);
  ASSERT_TRUE(result);
  expectStopped(*result, server.URL("/"), "request cancelled", started, 200ms);
}

TEST_F(ClientStopTest, TimeLimitCoversTheWholeExchange) {
  for (auto behaviour : {Behaviour::neverAnswer, Behaviour::neverRead}) {
    server.SetBehaviour(behaviour);
    // The context passed below is never cancelled, so only the limit can end these requests. The
    // message gives the limit in milliseconds, and differs from that of a cancel so the two can be
    // told apart.
    RequestOptions options;
    options.timeLimit = 250ms;
    const auto started = Clock::now();
    auto response = send({"GET", server.URL("/"), {}, ""}, options, Context::Background(io.get_executor()));
    expectStopped(response, server.URL("/"), "time limit of 250 ms exceeded", started, 250ms);
  }
  server.SetBehaviour(Behaviour::answer);
  RequestOptions options;
  options.timeLimit = 5s;
  EXPECT_TRUE(send({"GET", server.URL("/"), {}, ""}, options)) << "a limit alone, without a context";
}

// https against certificates made for the test.
class ClientTLSTest : public ClientTest {
 protected:
  // The order of these members matters: the server and the client below are both built from this
  // one. The plain server of the base class remains available as `server`.
  testing::TestPKI pki = testing::MakeTestPKI("DNS:localhost,IP:127.0.0.1");
  TestServer tlsServer{io, "127.0.0.1", testing::ServerTLSContext(pki)};
  Client pinned{testing::PinnedClientContext(pki)};
};

TEST_F(ClientTLSTest, VerifiedAgainstTheCallersTrustedCertificates) {
  tlsServer.Respond([](const auto&) { return RawAnswer(200, "secret"); });
  // The certificate names both the address and the host name, so either form of the URL must
  // verify. The Host header repeats the form that was used.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string url = fmt::format("https://{}:{}/api", host, tlsServer.Port());
    auto response = send({"GET", url, {}, ""}, {}, nullptr, pinned);
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->body, "secret");
    EXPECT_EQ(tlsServer.Requests().back().head,
              fmt::format("GET /api HTTP/1.1\r\nHost: {}:{}\r\n\r\n", host, tlsServer.Port()));
  }
}

TEST_F(ClientTLSTest, WrongHostNameIsRejected) {
  testing::TestPKI other = testing::MakeTestPKI("DNS:other.test,IP:10.0.0.1");
  TestServer otherServer{io, "127.0.0.1", testing::ServerTLSContext(other)};
  Client trustsOther{testing::PinnedClientContext(other)};
  // An address in the URL is compared with the certificate's addresses and a name with its names,
  // hence the two messages.
  const std::pair<std::string, std::string> cases[] = {{"127.0.0.1", "IP address mismatch"},
                                                       {"localhost", "hostname mismatch"}};
  for (const auto& [host, failure] : cases) {
    const std::string url = fmt::format("https://{}:{}/", host, otherServer.Port());
    auto response = send({"GET", url, {}, ""}, {}, nullptr, trustsOther);
    ASSERT_FALSE(response) << host;
    EXPECT_EQ(response.error().Message(),
              fmt::format("GET \"{}\": tls: certificate verification failed: {}", url, failure));
  }
  // The connection was given up before a request was sent over it.
  EXPECT_TRUE(otherServer.Requests().empty());
}

TEST_F(ClientTLSTest, UnknownIssuerIsRejectedBySystemRootsAndByOtherPins) {
  // Names the right address but comes from another issuer than the certificate of tlsServer, so a
  // failure is due to the issuer and not to the name.
  testing::TestPKI other = testing::MakeTestPKI("IP:127.0.0.1");
  const std::string url = tlsServer.URL("/");
  for (const Client& client : {Client(), Client(testing::PinnedClientContext(other))}) {
    auto response = send({"GET", url, {}, ""}, {}, nullptr, client);
    ASSERT_FALSE(response);
    // Just the start is compared; the reason that follows is not pinned for either client.
    EXPECT_THAT(response.error().Message(),
                StartsWith(fmt::format("GET \"{}\": tls: certificate verification failed: ", url)));
  }
  EXPECT_TRUE(tlsServer.Requests().empty());
}

// Request errors reach logs and the management server: whatever failed, the
// URL they name carries no credential.
TEST_F(ClientTLSTest, RequestErrorsShowTheURLWithoutItsCredentials) {
  constexpr std::string_view kSecret = "s3cr3t-7f1e";
  // Puts the secret in three places: the password, the token parameter and the signature
  // parameter. The plain x=1 is there to show that other parameters survive.
  const auto withSecrets = [&](std::string_view scheme, std::uint16_t port, std::string_view path = "/p") {
    return fmt::format("{}://user:{}@127.0.0.1:{}{}?token={}&X-Amz-Signature={}&x=1", scheme, kSecret, port, path,
                       kSecret, kSecret);
  };
  // The form expected in messages. The user name goes together with the password, while the values
  // of the two sensitive parameters are replaced one by one and the rest of the URL is left
  // readable.
  const auto shown = [](std::string_view scheme, std::uint16_t port, std::string_view path = "/p") {
    return fmt::format("{}://REDACTED@127.0.0.1:{}{}?token=REDACTED&X-Amz-Signature=REDACTED&x=1", scheme, port, path);
  };
  RefusedPort closed(io);
  const auto closedPort = closed.Port();
  TestServer silent{io};
  silent.SetBehaviour(Behaviour::neverAnswer);
  // A plain peer that answers a TLS hello as an HTTP server would.
  asio::ip::tcp::acceptor plain(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket plainPeer(io);
  // Accepts a single connection, which is enough for the one case that uses it. The answer is no
  // TLS record, so the client's handshake must fail.
  plain.async_accept(plainPeer, [&plainPeer](boost::system::error_code ec) {
    if (ec) return;
    static const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    asio::async_write(plainPeer, asio::buffer(answer), [](boost::system::error_code, std::size_t) {});
  });
  const auto plainPort = plain.local_endpoint().port();
  RequestOptions limited;
  limited.timeLimit = 200ms;
  CollectingSink sink;
  // Works for the results of Do, Stream, Transfer and RequestHead alike. A success turns into a
  // text that matches no expected start, so it fails the case without touching an absent error.
  const auto errorOf = [](const auto& outcome) {
    return outcome ? std::string("no error") : outcome.error().Message();
  };

  struct Case {
    std::string name;
    // A function, so that the request is made inside the loop under its case's trace and not while
    // the table is built.
    std::function<std::string()> fail;
    std::string start;
  };
  // The cases fail at different stages, from parsing and header checks through connect and
  // handshake to the time limit, and through each way of calling the client, as each may build its
  // message at another point.
  const Case cases[] = {
      {"refused",
       [&] {
         return errorOf(send({"GET", withSecrets("http", closedPort), {}, ""}));
       },
       "GET \"" + shown("http", closedPort) + "\": connect to 127.0.0.1:"},
      {"time limit",
       [&] {
         return errorOf(send({"GET", withSecrets("http", silent.Port()), {}, ""}, limited));
       },
       "GET \"" + shown("http", silent.Port()) + "\": time limit of 200 ms exceeded"},
      {"tls against a plain server",
       [&] {
         return errorOf(send({"GET", withSecrets("https", plainPort), {}, ""}, {}, nullptr, pinned));
       },
       "GET \"" + shown("https", plainPort) + "\": tls handshake: "},
      {"untrusted certificate",
       [&] {
         // Uses the default client, which does not know the issuer made for the test.
         return errorOf(send({"GET", withSecrets("https", tlsServer.Port()), {}, ""}));
       },
       "GET \"" + shown("https", tlsServer.Port()) + "\": tls: certificate verification failed: "},
      {"invalid header",
       [&] {
         return errorOf(send({"GET", withSecrets("http", server.Port()), {{"Cookie", "a\nb"}}, ""}));
       },
       "GET \"" + shown("http", server.Port()) + "\": invalid header field value"},
      {"unparseable URL",
       [&] {
         // The blank keeps the URL from being parsed, so the credentials have to be masked in the
         // raw text, without the help of parsed parts.
         return errorOf(send({"GET", withSecrets("http", server.Port(), "/a b"), {}, ""}));
       },
       "parse \"" + shown("http", server.Port(), "/a b") + "\": "},
      {"stream refused",
       [&] {
         LineHandler ignore = [](std::string) -> asio::awaitable<void> { co_return; };
         return errorOf(RunFor(io, Client().Stream(nullptr, {"GET", withSecrets("http", closedPort), {}, ""}, ignore)));
       },
       "GET \"" + shown("http", closedPort) + "\": connect to 127.0.0.1:"},
      {"transfer refused",
       [&] {
         return errorOf(
             RunFor(io, Client().Transfer(nullptr, {"PUT", withSecrets("http", closedPort), {}, "x"}, sink)));
       },
       "PUT \"" + shown("http", closedPort) + "\": connect to 127.0.0.1:"},
      {"head of an invalid request",
       [&] {
         // Needs neither a client nor the io_context, so port 80 here is just part of the text.
         return errorOf(RequestHead({"GET", withSecrets("http", 80), {{"A B", ""}}, ""}));
       },
       "GET \"" + shown("http", 80) + "\": invalid header field name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = c.fail();
    EXPECT_THAT(message, StartsWith(c.start));
    // Looks at the whole message, including the tail after the expected start, where the cause is
    // described.
    EXPECT_THAT(message, Not(HasSubstr(kSecret)));
  }
}

TEST_F(ClientTLSTest, ContextEndsAHandshakeTheServerNeverAnswers) {
  // A plain server that never reads: the client's hello goes unanswered.
  server.SetBehaviour(Behaviour::neverRead);
  const std::string url = fmt::format("https://127.0.0.1:{}/", server.Port());
  auto ctx = Context::Background(io.get_executor());
  const auto started = Clock::now();
  cancelAfter(ctx, 200ms);
  // The connect succeeds and the client then waits in its TLS handshake. The cancel must be
  // reported as such and not as a handshake failure.
  auto response = send({"GET", url, {}, ""}, {}, ctx, pinned);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Message(), fmt::format("GET \"{}\": request cancelled", url));
  EXPECT_LT(Clock::now() - started, 2200ms);
}

}  // namespace
}  // namespace dravik::http

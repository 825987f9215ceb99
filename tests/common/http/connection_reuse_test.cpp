// Kept-alive connections, counted at the server: a request that goes on a
// kept connection opens none, and a connection that must not carry another
// request is never given one.
#include "common/http/client.hpp"

#include <poll.h>

#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/http/test_certs.hpp"
#include "tests/common/http/test_server.hpp"

namespace dravik::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Behaviour;
using testing::RawAnswer;
using testing::ReceivedRequest;
using testing::RunFor;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// Keeps the whole answer, or stops after `enoughAfter` bytes of its body.
struct keptBody : ResponseSink {
  std::string body;
  std::size_t enoughAfter = std::string::npos;
  Expected<Reading> Head(unsigned, const Fields&) override { return Reading::more; }
  Expected<Reading> Body(std::string_view piece) override {
    body += piece;
    return body.size() >= enoughAfter ? Reading::enough : Reading::more;
  }
};

class ConnectionReuseTest : public ::testing::Test {
 protected:
  ConnectionReuseTest() { server.SetBehaviour(Behaviour::keepAlive); }

  Expected<Response> send(const Client& with, Request request, RequestOptions options = {},
                          Context::Ptr ctx = nullptr) {
    return RunFor(io, with.Do(std::move(ctx), std::move(request), options));
  }
  Expected<Response> get(const Client& with, std::string_view path = "/") {
    return send(with, {"GET", server.URL(path), {}, ""});
  }
  Expected<std::string> transfer(const Client& with, Request request, keptBody sink = {}) {
    auto status = RunFor(io, with.Transfer(nullptr, std::move(request), sink));
    if (!status) return status.error();
    return sink.body;
  }
  Expected<StreamEnd> stream(const Client& with, std::string_view path = "/") {
    LineHandler ignore = [](std::string) -> asio::awaitable<void> { co_return; };
    return RunFor(io, with.Stream(nullptr, {"GET", server.URL(path), {}, ""}, ignore));
  }

  // Runs `n` GETs at once and waits for them all.
  std::vector<Expected<Response>> concurrentGets(const Client& with, int n) {
    std::vector<std::optional<Expected<Response>>> results(static_cast<std::size_t>(n));
    for (auto& result : results)
      asio::co_spawn(io, testing::StoreResult(with.Do(nullptr, {"GET", server.URL("/"), {}, ""}), result),
                     [](std::exception_ptr e) { ASSERT_FALSE(e); });
    runUntil([&] { return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }); });
    std::vector<Expected<Response>> done;
    for (auto& result : results) done.push_back(result ? std::move(*result) : Error("did not complete"));
    return done;
  }

  // Runs the I/O context until `done` holds or `bound` has passed.
  bool runUntil(const std::function<bool()>& done, Clock::duration bound = 2s) {
    const auto deadline = Clock::now() + bound;
    while (!done() && Clock::now() < deadline) {
      io.restart();
      io.run_one_until(deadline);
    }
    return done();
  }
  bool serverSeesOpen(int connections) {
    return runUntil([&] { return server.OpenConnections() == connections; });
  }

  asio::io_context io;
  TestServer server{io};
};

// Whatever the status, the framing or the way the answer is read, a whole
// answer that allows it leaves its connection for the next request.
TEST_F(ConnectionReuseTest, ConnectionsCarryRequestsInTurn) {
  const std::string answers[] = {
      RawAnswer(200, "hello"),
      RawAnswer(404, "hello"),
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
      "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 100 Continue\r\n\r\n" + RawAnswer(200, "hello"),
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer);
    server.Respond([&answer](const ReceivedRequest& request) {
      if (request.method == "HEAD") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      if (request.method == "PUT") return RawAnswer(204, "");
      return answer;
    });
    const auto before = server.Connections();
    Client client;
    const Client copy = client;
    auto first = get(client);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->body, "hello");
    auto posted = send(copy, {"POST", server.URL("/"), {}, "posted"});
    ASSERT_TRUE(posted) << posted.error().Message();
    EXPECT_EQ(posted->body, "hello");
    auto head = send(client, {"HEAD", server.URL("/"), {}, ""});
    ASSERT_TRUE(head) << head.error().Message();
    auto transferred = transfer(client, {"GET", server.URL("/"), {}, ""});
    ASSERT_TRUE(transferred) << transferred.error().Message();
    EXPECT_EQ(*transferred, "hello");
    auto headTransferred = transfer(client, {"HEAD", server.URL("/"), {}, ""});
    ASSERT_TRUE(headTransferred) << headTransferred.error().Message();
    auto put = transfer(copy, {"PUT", server.URL("/"), {}, "stored"});
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(server.Connections() - before, 1);
    EXPECT_EQ(server.Requests().back().body, "stored");
  }
}

// Each case: the answer to the first of two requests, and its request's
// headers. The second request must go on a new connection and succeed.
TEST_F(ConnectionReuseTest, AnswersThatEndTheConnectionAreNotFollowed) {
  struct Case {
    std::string name;
    std::string firstAnswer;
    Fields firstHeaders;
  };
  const Case cases[] = {
      {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", {}},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", {}},
      {"the caller's close", RawAnswer(200, "hello"), {{"Connection", "close"}}},
      {"bytes after the answer", RawAnswer(200, "hello") + "HTTP/1.1 200 OK\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool answered = false;
    server.Respond([&](const ReceivedRequest&) {
      return std::exchange(answered, true) ? RawAnswer(200, "second") : c.firstAnswer;
    });
    const auto before = server.Connections();
    Client client;
    auto first = send(client, {"GET", server.URL("/"), c.firstHeaders, ""});
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->body, "hello");
    auto second = get(client);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->body, "second");
    EXPECT_EQ(server.Connections() - before, 2);
    EXPECT_TRUE(serverSeesOpen(1)) << "the first connection was closed, the second is kept";
  }
}

// The server sends part of a body, or a whole stream, and then holds the
// connection: given another request, it would never answer. (A rest of the
// body already sent would be seen on the connection before its reuse.)
TEST_F(ConnectionReuseTest, BodiesLeftUnreadEndTheConnection) {
  server.Respond([](const ReceivedRequest& request) {
    if (request.target == "/part") return "HTTP/1.1 500 Error\r\nContent-Length: 100\r\n\r\n" + std::string(20, 'x');
    return RawAnswer(200, "whole\n");
  });
  struct Case {
    std::string name;
    std::function<void(const Client&)> leave;
  };
  const Case cases[] = {
      {"beyond the cap",
       [&](const Client& client) {
         RequestOptions options;
         options.maxBodySize = 10;
         auto response = send(client, {"GET", server.URL("/part"), {}, ""}, options);
         ASSERT_TRUE(response) << response.error().Message();
         EXPECT_TRUE(response->bodyDiscarded);
       }},
      {"the sink had enough",
       [&](const Client& client) {
         keptBody sink;
         sink.enoughAfter = 10;
         auto body = transfer(client, {"GET", server.URL("/part"), {}, ""}, sink);
         ASSERT_TRUE(body) << body.error().Message();
       }},
      // A stream is over when its body ends, but its connection is not kept:
      // the next stream is a long way off.
      {"a stream read to its end",
       [&](const Client& client) {
         auto end = stream(client);
         ASSERT_TRUE(end) << end.error().Message();
         EXPECT_EQ(end->reason.Message(), "end of stream");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetBehaviour(Behaviour::answerThenHold);
    const auto before = server.Connections();
    Client client;
    c.leave(client);
    server.SetBehaviour(Behaviour::keepAlive);
    RequestOptions limited;
    limited.timeLimit = 2s;
    auto next = send(client, {"GET", server.URL("/"), {}, ""}, limited);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->body, "whole\n");
    EXPECT_EQ(server.Connections() - before, 2);
  }
}

// The server holds the connection after part of the body; a connection
// given back to the pool would hold the next request up the same way.
TEST_F(ConnectionReuseTest, StoppedRequestsCloseTheirConnection) {
  struct Case {
    std::string name;
    bool cancel;
    std::string failure;
  };
  const Case cases[] = {
      {"cancelled", true, "request cancelled"},
      {"time limit", false, "time limit of 200 ms exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetBehaviour(Behaviour::answerThenHold);
    server.Respond(
        [](const ReceivedRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); });
    const auto before = server.Connections();
    Client client;
    auto ctx = Context::Background(io.get_executor());
    RequestOptions options;
    asio::steady_timer cancel(io, 200ms);
    if (c.cancel) {
      cancel.async_wait([ctx](boost::system::error_code) { ctx->Cancel(); });
    } else {
      options.timeLimit = 200ms;
    }
    auto stopped = send(client, {"GET", server.URL("/"), {}, ""}, options, ctx);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(), fmt::format("GET \"{}\": {}", server.URL("/"), c.failure));

    server.SetBehaviour(Behaviour::keepAlive);
    server.Respond([](const ReceivedRequest&) { return RawAnswer(200, "next"); });
    RequestOptions limited;
    limited.timeLimit = 2s;
    auto next = send(client, {"GET", server.URL("/"), {}, ""}, limited);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->body, "next");
    EXPECT_EQ(server.Connections() - before, 2);
  }
}

// The server closed the kept connection after its answer: a request of any
// method goes on a new connection instead, and succeeds.
TEST_F(ConnectionReuseTest, AConnectionTheServerClosedIsNotUsed) {
  server.SetBehaviour(Behaviour::answer);
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const auto before = server.Connections();
    Client client;
    ASSERT_TRUE(get(client));
    ASSERT_TRUE(serverSeesOpen(0));
    auto response = send(client, {method, server.URL("/"), {}, "x"});
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(server.Connections() - before, 2);
  }
}

// The server closes the kept connection as the request arrives, before any
// answer: only a request that is safe to send twice goes again, once, on a
// new connection; the others fail as on a new connection.
TEST_F(ConnectionReuseTest, ARequestTheServerDroppedIsSentAgainOnlyWhenSafe) {
  server.SetBehaviour(Behaviour::closeOnSecondRequest);
  server.Respond([](const ReceivedRequest&) { return RawAnswer(200, "answered\n"); });
  const auto failure = [&](const std::string& method) {
    return fmt::format("{} \"{}\": read: end of stream", method, server.URL("/"));
  };
  struct Case {
    std::string name;
    std::function<std::string(const Client&)> send;  // the error, or "" for success
    std::string outcome;
    int connections;
  };
  const auto errorOf = [](const auto& outcome) { return outcome ? std::string() : outcome.error().Message(); };
  const Case cases[] = {
      {"GET", [&](const Client& client) { return errorOf(get(client)); }, "", 2},
      {"HEAD",
       [&](const Client& client) {
         return errorOf(send(client, {"HEAD", server.URL("/"), {}, ""}));
       },
       "", 2},
      {"GET by transfer",
       [&](const Client& client) {
         return errorOf(transfer(client, {"GET", server.URL("/"), {}, ""}));
       },
       "", 2},
      {"GET as a stream", [&](const Client& client) { return errorOf(stream(client)); }, "", 2},
      {"POST",
       [&](const Client& client) {
         return errorOf(send(client, {"POST", server.URL("/"), {}, "x"}));
       },
       failure("POST"), 1},
      {"DELETE",
       [&](const Client& client) {
         return errorOf(send(client, {"DELETE", server.URL("/"), {}, ""}));
       },
       failure("DELETE"), 1},
      {"PUT by transfer",
       [&](const Client& client) {
         return errorOf(transfer(client, {"PUT", server.URL("/"), {}, "x"}));
       },
       failure("PUT"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server.Connections();
    Client client;
    ASSERT_TRUE(get(client));
    EXPECT_EQ(c.send(client), c.outcome);
    EXPECT_EQ(server.Connections() - before, c.connections);
  }
}

TEST_F(ConnectionReuseTest, IdleConnectionsPerOriginAreLimited) {
  for (const std::size_t limit : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(serverSeesOpen(0));
    const auto before = server.Connections();
    const Client client(nullptr, IdleLimits{.perOrigin = limit});
    for (const auto& response : concurrentGets(client, 3)) ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(server.Connections() - before, 3);
    EXPECT_TRUE(serverSeesOpen(static_cast<int>(limit))) << server.OpenConnections();
    for (const auto& response : concurrentGets(client, 3)) ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(server.Connections() - before, 6 - static_cast<int>(limit));
  }
}

TEST_F(ConnectionReuseTest, IdleConnectionsExpire) {
  const Client client(nullptr, IdleLimits{.timeout = 500ms});
  ASSERT_TRUE(get(client));
  ASSERT_TRUE(get(client));
  EXPECT_EQ(server.Connections(), 1) << "reused within its time";
  runUntil([] { return false; }, 700ms);
  ASSERT_TRUE(get(client));
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_TRUE(serverSeesOpen(1)) << "the expired connection was closed";
}

TEST_F(ConnectionReuseTest, ConnectionsCloseWhenTheLastCopyOfTheClientGoes) {
  auto client = std::make_unique<Client>();
  {
    const Client copy = *client;
    ASSERT_TRUE(get(copy));
  }
  EXPECT_EQ(server.OpenConnections(), 1);
  ASSERT_TRUE(get(*client));
  EXPECT_EQ(server.Connections(), 1);
  client.reset();
  EXPECT_TRUE(serverSeesOpen(0));
}

// Origins apart: a connection verified for one name does not serve another,
// though both reach the same server.
TEST_F(ConnectionReuseTest, HttpsConnectionsAreKeptForTheNameTheyWereVerifiedFor) {
  const auto pki = testing::MakeTestPKI("DNS:localhost,IP:127.0.0.1");
  TestServer tlsServer{io, "127.0.0.1", testing::ServerTLSContext(pki)};
  tlsServer.SetBehaviour(Behaviour::keepAlive);
  tlsServer.Respond([](const ReceivedRequest& request) { return RawAnswer(200, request.target); });
  const Client pinned{testing::PinnedClientContext(pki)};
  const std::pair<std::string, int> requests[] = {
      {"127.0.0.1", 1}, {"127.0.0.1", 1}, {"localhost", 2}, {"localhost", 2}, {"127.0.0.1", 2}};
  for (const auto& [host, connections] : requests) {
    auto response = send(pinned, {"GET", fmt::format("https://{}:{}/{}", host, tlsServer.Port(), host), {}, ""});
    ASSERT_TRUE(response) << host << ": " << response.error().Message();
    EXPECT_EQ(response->body, "/" + host);
    EXPECT_EQ(tlsServer.Connections(), connections) << host;
  }

  // A server that ends the TLS connection after each answer.
  TestServer closing{io, "127.0.0.1", testing::ServerTLSContext(pki)};
  ASSERT_TRUE(send(pinned, {"GET", closing.URL("/"), {}, ""}));
  ASSERT_TRUE(runUntil([&] { return closing.OpenConnections() == 0; }));
  auto posted = send(pinned, {"POST", closing.URL("/"), {}, "x"});
  ASSERT_TRUE(posted) << posted.error().Message();
  EXPECT_EQ(closing.Connections(), 2);
}

// The agent stops by ending its tasks and letting its I/O context run out of
// work, and a client may outlive the context its connections belong to. The
// peer, on a context and a thread of its own, answers one request and keeps
// the connection open.
TEST(ConnectionReuseLifetimeTest, IdleConnectionsNeitherHoldTheirContextNorOutliveIt) {
  asio::io_context peerIo;
  asio::ip::tcp::acceptor acceptor(peerIo, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(peerIo);
  std::thread serving([&] {
    boost::system::error_code ec;
    acceptor.accept(peer, ec);
    std::string received;
    if (!ec) asio::read_until(peer, asio::dynamic_buffer(received), "\r\n\r\n", ec);
    if (!ec) asio::write(peer, asio::buffer(RawAnswer(200, "kept")), ec);
  });
  const Client client;
  {
    asio::io_context io;
    const std::string url = fmt::format("http://127.0.0.1:{}/", acceptor.local_endpoint().port());
    auto response = RunFor(io, client.Do(nullptr, {"GET", url, {}, ""}));
    serving.join();
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->body, "kept");
    io.restart();
    const auto started = Clock::now();
    io.run_for(2s);
    EXPECT_TRUE(io.stopped()) << "out of work";
    EXPECT_LT(Clock::now() - started, 1s);
  }
  pollfd closed{peer.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 2000), 1) << "the idle connection went with its context";
  char byte;
  boost::system::error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  asio::io_context next;
  TestServer server{next};
  auto response = RunFor(next, client.Do(nullptr, {"GET", server.URL("/"), {}, ""}));
  ASSERT_TRUE(response) << response.error().Message();
}

}  // namespace
}  // namespace dravik::http

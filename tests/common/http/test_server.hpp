// A scripted HTTP(S) server on loopback for tests of the client and of its
// users: it records every request byte for byte and answers with raw bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/http/client.hpp"

namespace dravik::http::testing {

struct ReceivedRequest {
  std::string head;  // request line and header lines, as received
  std::string method;
  std::string target;
  Fields headers;
  std::string body;
};

enum class Behaviour {
  answer,          // read the request, write the answer, close
  neverAnswer,     // read the request, then hold the connection open
  neverRead,       // accept, then neither read nor write
  answerThenHold,  // read the request, write the answer, then hold the connection open
  keepAlive,       // answer each request of the connection in turn until the client closes it
  // Answer the connection's first request, then close the connection on
  // reading the next one, unanswered: a server ending an idle connection
  // just as a request arrives on it.
  closeOnSecondRequest,
};

// An answer as raw bytes: status line, the given header lines, and a
// Content-Length for the body.
std::string RawAnswer(unsigned status, std::string_view body, const Fields& headers = {});

class TestServer {
 public:
  // Listens on `address` (127.0.0.1 or ::1) on a free port; https when `tls`
  // is given.
  explicit TestServer(boost::asio::io_context& io, std::string address = "127.0.0.1",
                      std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT" (or https, or [::1]) followed by `path`.
  std::string URL(std::string_view path = "") const;

  // The raw bytes written back to a request; the connection is closed after.
  void Respond(std::function<std::string(const ReceivedRequest&)> respond);
  void SetBehaviour(Behaviour behaviour);
  const std::vector<ReceivedRequest>& Requests() const;
  // Connections accepted, and those of them not yet ended: the server sees
  // a client's close while it waits for a request.
  int Connections() const;
  int OpenConnections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

template <class T>
boost::asio::awaitable<void> StoreResult(boost::asio::awaitable<T> task, std::optional<T>& result) {
  result.emplace(co_await std::move(task));
}

// Runs `task` on `io` until it completes, for at most `bound`.
template <class T>
T RunFor(boost::asio::io_context& io, boost::asio::awaitable<T> task,
         std::chrono::steady_clock::duration bound = std::chrono::seconds(10)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, StoreResult(std::move(task), result), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_until(deadline);
  }
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task did not complete in time");
  return std::move(*result);
}

}  // namespace dravik::http::testing

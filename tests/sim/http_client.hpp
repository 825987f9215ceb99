// A blocking HTTP client for the simulator's tests: every call has a time
// limit, so a fault that holds the connection fails the call, not the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace dravik::sim::testing {

using namespace std::chrono_literals;

struct HttpAnswer {
  unsigned status = 0;
  std::string contentType;
  std::string body;
};

struct HttpCall {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string method = "GET";
  std::string target;
  std::string body;
  unsigned version = 11;
  std::chrono::milliseconds limit = 5s;
};

// The answer, or an error when the connection failed, closed early or the limit passed.
Expected<HttpAnswer> Fetch(const HttpCall& call);

// Reads a long-lived answer line by line.
class StreamReader {
 public:
  // Sends the request and reads the answer's header.
  static Expected<std::unique_ptr<StreamReader>> Open(const HttpCall& call);
  ~StreamReader();

  unsigned Status() const;
  bool Chunked() const;
  // The next line without its line feed (the last one may have none); an
  // error at the end of the stream or when `limit` passes first.
  Expected<std::string> ReadLine(std::chrono::milliseconds limit = 5s);

  struct Impl;
  explicit StreamReader(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravik::sim::testing

// Faults a test scripts for one path of the simulated controller: a status
// code, a body of the test's choosing, a huge body, a connection closed or
// held without an answer, or a slow answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dravik::sim {

struct Fault {
  enum class Kind : std::uint8_t {
    status,  // answer `code` with `text`
    body,    // answer `code` with `text` (not JSON, wrong types, ...)
    huge,    // answer 200 with a JSON array of `bytes` bytes
    close,   // close the connection without answering
    hang,    // keep the connection and never answer
    slow,    // answer normally after `delay`
  };

  Kind kind = Kind::slow;
  unsigned code = 200;
  std::string text;
  std::uint64_t bytes = 0;
  std::chrono::milliseconds delay{0};
  int remaining = -1;  // requests it still applies to; negative: every request

  static Fault status(unsigned code, std::string body = R"({"error":"injected fault"})");
  static Fault body(std::string text, unsigned code = 200);
  static Fault huge(std::uint64_t bytes);
  static Fault close();
  static Fault hang();
  static Fault slow(std::chrono::milliseconds delay);

  // The same fault for the next `count` requests only.
  Fault times(int count) const;
};

// The command-line form: "status:CODE", "body:TEXT", "huge:BYTES", "close",
// "hang" or "slow:MILLISECONDS".
Expected<Fault> ParseFault(std::string_view text);

// Faults by path; safe to use from any thread.
class FaultScript {
 public:
  void Set(std::string path, Fault fault);
  void Clear(std::string_view path);
  void ClearAll();
  // The fault for the path, counting one use of it.
  std::optional<Fault> Take(std::string_view path);

 private:
  std::mutex mutex_;
  std::map<std::string, Fault, std::less<>> faults_;
};

}  // namespace dravik::sim

// The requests the simulated controller received, for tests to assert on.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::sim {

struct LoggedRequest {
  std::string method;
  std::string target;  // as sent, "/internal" prefix and query included
  std::string path;    // the path the controller serves it under
  std::string body;
};

// Keeps the latest entries only, so a long demo run stays small; safe to use
// from any thread.
class RequestLog {
 public:
  static constexpr std::size_t kMaxEntries = 10000;

  void Add(LoggedRequest request);
  std::vector<LoggedRequest> Entries() const;
  std::size_t Count(std::string_view path) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<LoggedRequest> entries_;
};

}  // namespace dravik::sim

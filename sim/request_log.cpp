/*
 * Keeps a bounded list of requests behind one mutex, held for the whole of each method; readers
 * get copies or a count, so later changes can't disturb them.
 */
#include "sim/request_log.hpp"

#include <algorithm>

namespace dravik::sim {

void RequestLog::Add(LoggedRequest request) {
  std::lock_guard lock(mutex_);
  // Makes room before the push: entry 10001 drops the oldest.
  if (entries_.size() == kMaxEntries) entries_.pop_front();
  entries_.push_back(std::move(request));
}

std::vector<LoggedRequest> RequestLog::Entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::size_t RequestLog::Count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.path == path; }));
}

void RequestLog::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace dravik::sim

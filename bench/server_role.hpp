// The management server's part in the session benchmarks: it claims the
// agent as the server does, sends each RPC call as the answer to an earlier
// one arrives (on the simulator's thread, so no hop to the benchmark's
// thread lies in the path), timestamps the forwarded events and keeps the
// replies a benchmark asked for. Other messages are looked at here, not
// recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "bench/event_push.hpp"
#include "sim/mgmt_observer.hpp"

namespace dravik::bench {

struct CallRun {
  std::vector<double> latencies;  // microseconds, in order of answer
  std::size_t answered = 0;
  std::size_t failed = 0;  // 751 or an answer without a known id
  double seconds = 0;      // first call sent to last answer
  bool complete = false;
};

struct EventRun {
  std::vector<double> delays;  // microseconds from push to arrival
  std::size_t arrived = 0;
  double seconds = 0;  // first push to last arrival
  bool complete = false;
};

// A reply the benchmark waits for, as it arrived.
struct KeptReply {
  unsigned type = 0;
  std::string text;
  std::chrono::steady_clock::time_point arrived;
};

class ServerRole final : public sim::MgmtObserver {
 public:
  void Received(sim::MgmtSession& session, const sim::ReceivedMessage& message) override;

  bool WaitClaimed(std::chrono::milliseconds limit);

  // `count` calls with `inFlight` outstanding at any time.
  CallRun RunCalls(sim::MgmtSession& session, std::size_t count, std::size_t inFlight, std::chrono::milliseconds limit);
  std::string SampleAnswer() const;

  void ExpectEvents(std::size_t count);
  ArrivalCount& Arrivals() { return arrivals_; }
  EventRun TakeEvents(std::chrono::steady_clock::time_point firstPush);

  // From now on, messages of these types are kept until taken, in order of
  // arrival.
  void KeepReplies(std::vector<unsigned> types);
  std::optional<KeptReply> WaitReply(std::chrono::milliseconds limit);

 private:
  struct Calls {
    std::size_t total = 0;
    std::size_t next = 0;
    std::vector<std::chrono::steady_clock::time_point> sent;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    CallRun run;
  };

  void send(sim::MgmtSession& session, std::size_t id);
  void answered(sim::MgmtSession& session, const sim::ReceivedMessage& message, const boost::json::value& value,
                bool failed);
  void eventArrived(const sim::ReceivedMessage& message, const boost::json::value& value);
  void keep(unsigned type, const sim::ReceivedMessage& message);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool claimed_ = false;
  std::optional<Calls> calls_;
  std::string sampleAnswer_;
  std::optional<EventRun> events_;
  std::chrono::steady_clock::time_point lastEvent_;
  ArrivalCount arrivals_;
  std::vector<unsigned> keptTypes_;
  std::deque<KeptReply> kept_;
};

}  // namespace dravik::bench

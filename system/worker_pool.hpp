// A few threads of one owner for library calls that block (libssh), so that
// they never run on the I/O thread. The coroutine that awaits a job waits on
// an eventfd that the worker signals: a worker never touches the I/O loop,
// which may already be gone when a stuck call finally returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace dravik::system {

class blockingJob {
 public:
  virtual ~blockingJob() = default;
  // Runs on a worker thread.
  virtual void Run() = 0;
  // Called from another thread while Run may be in progress: makes Run
  // return soon (by closing its connection) and say nothing more.
  virtual void Abandon() = 0;
};

enum class jobEnd {
  finished,   // Run returned
  cancelled,  // the awaiting coroutine was cancelled
  closed,     // the pool went away first
};

class workerPool {
 public:
  // At most `threads` threads, started as jobs arrive; a job that finds them
  // all busy waits for one.
  explicit workerPool(std::size_t threads);
  // Abandons the running jobs and drops the queued ones, then waits a short
  // while for the threads; those still stuck are left to end on their own.
  ~workerPool();
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Runs `job` on a worker and completes on the caller's executor when it has
  // run. Cancelling the awaiting coroutine completes it at once: a queued job
  // is dropped, a running one abandoned.
  boost::asio::awaitable<Expected<jobEnd>> Run(std::shared_ptr<blockingJob> job);

  struct ticket;
  struct shared;

 private:
  Expected<void> startThread();

  std::shared_ptr<shared> shared_;
  std::vector<std::thread> threads_;
  std::size_t maxThreads_;
};

}  // namespace dravik::system

#include "system/worker_pool.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/errno_text.hpp"
#include "common/no_throw.hpp"

namespace dravik::system {

namespace asio = boost::asio;

namespace {

// Long enough for a call whose socket was just shut down to return; a thread
// stuck elsewhere must not hold up the end of the process.
constexpr auto kThreadEndWait = std::chrono::seconds(2);

enum class ticketState { queued, running, finished, dropped };

}  // namespace

// One job between the coroutine that awaits it and the worker that runs it.
struct workerPool::ticket {
  explicit ticket(std::shared_ptr<blockingJob> job)
      : job(std::move(job)), done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ticket() {
    if (done >= 0) ::close(done);
  }
  ticket(const ticket&) = delete;
  ticket& operator=(const ticket&) = delete;

  // Makes the awaiting side's copy of `done` readable. Never blocks.
  void Signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(done, &one, sizeof one);
  }

  std::shared_ptr<blockingJob> job;
  // Open as long as the ticket lives, so that a late signal never reaches a
  // descriptor number reused elsewhere.
  int done;
  ticketState state = ticketState::queued;  // under shared::mutex
};

// What the threads share with the pool; it outlives the pool when a thread
// is left stuck.
struct workerPool::shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable threadEnded;
  std::deque<std::shared_ptr<ticket>> queue;
  std::vector<std::shared_ptr<ticket>> running;
  std::size_t idle = 0;
  std::size_t live = 0;
  bool closing = false;
};

namespace {

void workerLoop(std::shared_ptr<workerPool::shared> pool) {
  // Process signals belong to the I/O thread; a write to a connection that
  // was shut down must not end the process with SIGPIPE.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::unique_lock lock(pool->mutex);
  for (;;) {
    ++pool->idle;
    pool->wake.wait(lock, [&] { return pool->closing || !pool->queue.empty(); });
    --pool->idle;
    if (pool->queue.empty()) break;
    auto job = std::move(pool->queue.front());
    pool->queue.pop_front();
    job->state = ticketState::running;
    pool->running.push_back(job);
    lock.unlock();

    job->job->Run();

    lock.lock();
    std::erase(pool->running, job);
    if (job->state == ticketState::running) job->state = ticketState::finished;
    job->Signal();
  }
  --pool->live;
  pool->threadEnded.notify_all();
}

}  // namespace

workerPool::workerPool(std::size_t threads) : shared_(std::make_shared<shared>()), maxThreads_(threads) {}

workerPool::~workerPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    for (auto& queued : shared_->queue) {
      queued->state = ticketState::dropped;
      queued->Signal();
    }
    shared_->queue.clear();
    for (auto& running : shared_->running) {
      running->state = ticketState::dropped;
      running->job->Abandon();
    }
  }
  shared_->wake.notify_all();
  std::unique_lock lock(shared_->mutex);
  const bool ended = shared_->threadEnded.wait_for(lock, kThreadEndWait, [&] { return shared_->live == 0; });
  lock.unlock();
  for (auto& thread : threads_) {
    if (ended)
      thread.join();
    else
      thread.detach();
  }
}

// Called with the lock held. Without a new thread the job waits for a busy
// one, unless there is none at all.
Expected<void> workerPool::startThread() {
  try {
    threads_.emplace_back(workerLoop, shared_);
  } catch (const std::system_error& error) {
    return Errorf("cannot start a worker thread: {}", error.what());
  }
  ++shared_->live;
  return {};
}

asio::awaitable<Expected<jobEnd>> workerPool::Run(std::shared_ptr<blockingJob> job) {
  // Only these locals are used once the wait has begun: the pool itself may
  // be destroyed while the coroutine waits.
  auto pool = shared_;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return jobEnd::cancelled;

  auto entry = std::make_shared<ticket>(std::move(job));
  if (entry->done < 0) co_return Errorf("eventfd: {}", ErrnoText(errno));
  const int awaited = ::dup(entry->done);
  if (awaited < 0) co_return Errorf("dup: {}", ErrnoText(errno));
  asio::posix::stream_descriptor done(co_await asio::this_coro::executor, awaited);

  {
    std::lock_guard lock(pool->mutex);
    if (pool->closing) co_return jobEnd::closed;
    pool->queue.push_back(entry);
    if (pool->idle < pool->queue.size() && threads_.size() < maxThreads_) {
      if (auto started = startThread(); !started && threads_.empty()) {
        pool->queue.pop_back();
        co_return started.error();
      }
    }
  }
  pool->wake.notify_one();

  co_await done.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);

  std::lock_guard lock(pool->mutex);
  switch (entry->state) {
    case ticketState::finished: co_return jobEnd::finished;
    case ticketState::dropped: co_return jobEnd::closed;
    case ticketState::queued: std::erase(pool->queue, entry); break;
    case ticketState::running: entry->job->Abandon(); break;
  }
  entry->state = ticketState::dropped;
  co_return jobEnd::cancelled;
}

}  // namespace dravik::system

#include "system/exec_command.hpp"

#include <signal.h>
// The armhf sys/pidfd.h declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/errno_text.hpp"
#include "common/no_throw.hpp"
#include "logging/logger.hpp"
#include "system/command_line.hpp"
#include "system/exit_status_text.hpp"
#include "system/log.hpp"
#include "system/start_program.hpp"

namespace dravik::system {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// What the waiting task hands over once the program has been reaped.
struct programEnd {
  int waitStatus = 0;
  std::string output;
  std::string outputError;  // why the output could not be collected whole
};

// One started program, shared by the caller and the task that waits for it,
// so that the waiting task can finish on its own after the caller has gone.
class runningProgram {
 public:
  runningProgram(const asio::any_io_executor& executor, const startedProgram& started)
      : pid_(started.pid), exit_(executor, started.pidfd), output_(executor, started.output), ended_(executor, 1) {}
  ~runningProgram() {
    // Reached unreaped only when the I/O loop is torn down mid-run.
    Kill();
  }
  runningProgram(const runningProgram&) = delete;
  runningProgram& operator=(const runningProgram&) = delete;

  // Ends the started process only, not children it started; 0 or the errno.
  // The pidfd makes this safe against the pid being reused.
  int Kill() {
    if (reaped_) return 0;
    if (::pidfd_send_signal(exit_.native_handle(), SIGKILL, nullptr, 0) == 0) return 0;
    return errno == ESRCH ? 0 : errno;
  }

  // Stops collecting output: a child of the program may hold the pipe open
  // long after the program itself has ended.
  void StopOutput() {
    error_code ignored;
    output_.close(ignored);
  }

  // The waiting task: collects the output, reaps the program and hands the
  // outcome over. The queue has room for it, so this never blocks even when
  // no one receives any more.
  static asio::awaitable<void> WaitForEnd(std::shared_ptr<runningProgram> program) {
    programEnd end;
    const auto [readError, size] =
        co_await asio::async_read(program->output_, asio::dynamic_buffer(end.output, kMaxCommandOutput + 1), kNoThrow);
    if (!readError) {
      end.outputError = fmt::format("standard output exceeds {} bytes", kMaxCommandOutput);
      program->Kill();
    } else if (readError != asio::error::eof && readError != asio::error::operation_aborted) {
      end.outputError = readError.message();
    }
    program->StopOutput();

    const auto [waitError] = co_await program->exit_.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
    if (waitError) {
      end.outputError = waitError.message();
    } else if (program->reap(end.waitStatus) != 0) {
      end.outputError = fmt::format("wait: {}", ErrnoText(errno));
    }
    program->ended_.try_send(error_code(), std::move(end));
  }

  auto ReceiveEnd() { return ended_.async_receive(asio::deferred); }

 private:
  // The program has ended (its pidfd is readable): this returns at once.
  int reap(int& waitStatus) {
    int result;
    do {
      result = ::waitpid(pid_, &waitStatus, 0);
    } while (result < 0 && errno == EINTR);
    reaped_ = result == pid_;
    return reaped_ ? 0 : -1;
  }

  pid_t pid_;
  bool reaped_ = false;
  asio::posix::stream_descriptor exit_;
  asio::posix::stream_descriptor output_;
  asio::experimental::channel<void(error_code, programEnd)> ended_;
};

void stopProgram(runningProgram& program, std::string_view after) {
  // The caller's result does not depend on the kill: the run is over for it.
  if (const int error = program.Kill())
    log().Errorf("Failed to kill the process after {}, Error: {}", after, ErrnoText(error));
  program.StopOutput();
}

}  // namespace

asio::awaitable<Expected<std::string>> ExecCommand(std::vector<std::string> command, std::chrono::seconds timeout) {
  if (command.empty()) co_return Error("empty command");
  log().Debugf("Executing Command {}", loggedCommandLine(command));
  // Looked at directly: awaiting anything else in a cancelled coroutine
  // throws. Once cancelled, the wait below would throw before it starts, so
  // no program is started that nobody would stop.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return Error("process cancelled");

  const auto executor = co_await asio::this_coro::executor;
  const auto started = startProgram(command);
  if (!started) co_return started.error();
  auto program = std::make_shared<runningProgram>(executor, *started);
  asio::co_spawn(executor, runningProgram::WaitForEnd(program), asio::detached);

  asio::steady_timer limit(executor, timeout);
  auto [order, receiveError, end, limitError] =
      co_await asio::experimental::make_parallel_group(program->ReceiveEnd(), limit.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  if (cancellation.cancelled() != asio::cancellation_type::none) {
    stopProgram(*program, "cancellation");
    co_return Error("process cancelled");
  }
  if (order[0] == 1) {
    stopProgram(*program, "timeout");
    co_return Error("process timedout");
  }
  if (!end.outputError.empty()) co_return Errorf("process finished with error {}", end.outputError);
  if (end.waitStatus != 0) co_return Errorf("process finished with error {}", exitStatusText(end.waitStatus));
  co_return std::move(end.output);
}

}  // namespace dravik::system

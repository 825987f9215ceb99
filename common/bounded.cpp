#include "common/bounded.hpp"

namespace dravik::detail {

std::shared_ptr<StopWatch> StopWatch::Start(const asio::any_io_executor& executor, const Context::Ptr& ctx,
                                            std::optional<std::chrono::milliseconds> timeLimit) {
  auto watch = std::make_shared<StopWatch>(executor);
  if (timeLimit) {
    watch->timer_.expires_after(*timeLimit);
  } else {
    watch->timer_.expires_at(asio::steady_timer::time_point::max());
  }
  if (ctx) watch->contextWatch_.emplace(ctx->WatchTimer(watch->timer_));
  // A wait that ends with an error was cancelled by the context's end; one
  // that ran out is the time limit.
  watch->timer_.async_wait([watch](boost::system::error_code error) {
    watch->Stopped(error ? Stop::cancelled : Stop::timeLimit, asio::cancellation_type::terminal);
  });
  return watch;
}

void StopWatch::Stopped(Stop stop, asio::cancellation_type type) {
  if (finished_) return;
  if (!stop_) stop_ = stop;
  signal_.emit(type);
}

std::optional<Stop> StopWatch::Finish() {
  finished_ = true;
  signal_.slot().clear();
  contextWatch_.reset();
  timer_.cancel();
  return stop_;
}

}  // namespace dravik::detail

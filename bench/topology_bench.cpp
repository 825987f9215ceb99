// The agent's side of the bulk API benchmark: GetTopology with one filtering
// template against a running controller simulator, as the management server
// would send it. Prints the wall time of each call (one warm-up call first,
// not counted) and writes the last reply to a file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/context.hpp"
#include "e2e/e2e.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The API service is the simulator; the adapter needs no host facts here.
struct benchSystem : dravik::e2e::systemInterface {
  boost::asio::awaitable<dravik::Expected<std::string>> ExecCommand(std::vector<std::string>,
                                                                    std::chrono::seconds) override {
    co_return dravik::Error("no host commands in the benchmark");
  }
  std::string GetDeployment() const override { return "onboard"; }
  dravik::Expected<dravik::e2e::IPv4Addr> GetIPv4Addr(const std::string&) const override {
    return dravik::Error("no addresses in the benchmark");
  }
  dravik::Expected<dravik::e2e::IPv6Addr> GetIPv6Addr(const std::string&) const override {
    return dravik::Error("no addresses in the benchmark");
  }
};

// Awaits the task and puts its value where runToEnd looks for it. `task` is taken by value so that
// it lives in the coroutine's frame; `result` is a reference and must outlive the coroutine.
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>& result) {
  result.emplace(co_await std::move(task));
}

template <class T>
T runToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(io, store(std::move(task), result), boost::asio::detached);
  // Runs one handler at a time until the value is there, rather than run(), which would also wait
  // for any other work pending on `io`. Such work stays queued and moves on during the next call.
  // restart() is needed because run_one() leaves the context stopped once it runs out of work. The
  // task must end with a value, or the loop never ends.
  while (!result) {
    io.restart();
    io.run_one();
  }
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s API_URL TEMPLATE OUTPUT RUNS\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[4]);
  std::string request = R"({"id":"bench","apis":{"topology":{"uri":"/api/v2/getTopology",)"
                        R"("method":"GET","body":null,"properties":)";
  // The template goes in unquoted and unchecked, so it must itself be a JSON value; the three
  // braces then close topology, apis and the whole request.
  request += argv[2];
  request += "}}}";

  boost::asio::io_context io;
  auto ctx = dravik::Context::Background(io.get_executor());
  dravik::e2e::E2E e2e(argv[1], "", {}, std::make_shared<benchSystem>());
  // Has to succeed before the first GetTopology is timed.
  if (auto started = runToEnd(io, e2e.Init(ctx)); !started) {
    std::fprintf(stderr, "Init: %s\n", started.error().Message().c_str());
    return 1;
  }

  std::vector<double> millis;
  std::string reply;
  // Counts from 0 to `runs` inclusive: RUNS of 10 makes 11 calls, and call 0 is the warm-up whose
  // time is dropped below. With 0 there is still a reply to write, but no times.
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    auto result = runToEnd(io, e2e.GetTopology(request));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "GetTopology: %s\n", result.error().Message().c_str());
      return 1;
    }
    if (i > 0) millis.push_back(ms);
    reply = std::move(*result);
  }
  ctx->Cancel();

  std::FILE* out = std::fopen(argv[3], "wb");
  // The tests run left to right, so nothing is written to a file that did not open. fclose is
  // checked too, since buffered data may fail to reach the disk only then.
  if (!out || std::fwrite(reply.data(), 1, reply.size(), out) != reply.size() || std::fclose(out) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  // Sorted, so the output runs from fastest to slowest and not in call order.
  std::sort(millis.begin(), millis.end());
  for (double ms : millis) std::printf("%.3f\n", ms);
  return 0;
}

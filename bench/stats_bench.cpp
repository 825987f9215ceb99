// The agent's side of the stats benchmark: E2E::Stats for a batch of devices
// with every table and the status dump, against a running controller
// simulator. To tell the agent's own work from waiting on the controller, each
// call is paired with the same six requests made raw with the HTTP client
// (bodies read, nothing decoded). Prints one table.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "common/context.hpp"
#include "common/http/client.hpp"
#include "e2e/e2e.hpp"
#include "e2e/stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the host: its lookups and commands answer with an error, so a call that came to
// depend on the host would not get made-up data.
struct NoHost : dravik::e2e::systemInterface {
  boost::asio::awaitable<dravik::Expected<std::string>> ExecCommand(std::vector<std::string>,
                                                                    std::chrono::seconds) override {
    co_return dravik::Error("no host commands in the benchmark");
  }
  std::string GetDeployment() const override { return "external"; }
  dravik::Expected<dravik::e2e::IPv4Addr> GetIPv4Addr(const std::string&) const override {
    return dravik::Error("no addresses in the benchmark");
  }
  dravik::Expected<dravik::e2e::IPv6Addr> GetIPv6Addr(const std::string&) const override {
    return dravik::Error("no addresses in the benchmark");
  }
};

// Runs a task to its end on the calling thread and returns its value. The optional lets T go
// without a default constructor. The task must finish with a value, as the result is dereferenced
// unchecked, and io.run() also waits for other work queued on `io`.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(
      io,
      [&result, t = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        result.emplace(co_await std::move(t));
      },
      boost::asio::detached);
  // Comes before run() because the previous call left the context stopped; on a fresh context it
  // does no harm.
  io.restart();
  io.run();
  return std::move(*result);
}

// CPU time of the calling thread only. It covers what run() executes, since io.run() works on this
// thread, but not work done by other threads.
double threadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Resident and peak resident memory of this process, in KiB.
std::pair<long, long> memoryKiB() {
  std::ifstream status("/proc/self/status");
  long rss = 0, hwm = 0;
  for (std::string line; std::getline(status, line);) {
    // The prefix is six characters long; stol then skips the blanks and stops at the unit. A field
    // that is not found stays 0.
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

// Takes the values by copy because it sorts them. With an even count it picks the upper of the
// middle two: for 50 values, index 25, the 26th smallest. `values` must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
  // The 0.0 makes accumulate add in double; with a plain 0 each partial sum would be cut to an
  // int.
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BASE_URL [DEVICES [CALLS]]\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  const std::size_t devices = argc > 2 ? std::stoul(argv[2]) : 100;
  const std::size_t calls = argc > 3 ? std::stoul(argv[3]) : 50;

  boost::asio::io_context io;
  auto ctx = dravik::Context::Background(io.get_executor());
  dravik::http::Client client;
  // Makes one request and blocks until it is answered, so the raw requests go out strictly one
  // after another.
  const auto get = [&](std::string path, std::string body) {
    return run(io, client.Do(ctx, dravik::http::Request{"GET", base + path, {}, std::move(body)}));
  };

  // Devices that have stats: every node in the status reports.
  auto dump = get("/api/v2/getCtrlStatusDump", "");
  if (!dump || dump->status != 200) {
    std::fprintf(stderr, "no status dump from %s\n", base.c_str());
    return 1;
  }
  std::vector<std::string> macs;
  const auto parsed = boost::json::parse(dump->body);
  for (const auto& report : parsed.at("statusReports").as_object()) {
    // Stops at the wanted number, so `macs` holds the first `devices` keys of the report and no
    // more.
    if (macs.size() == devices) break;
    macs.emplace_back(report.key());
  }
  // Too few nodes ends the program, as the printed figures would otherwise stand for a smaller
  // batch than asked for.
  if (macs.size() < devices) {
    std::fprintf(stderr, "the simulator reports %zu nodes, fewer than %zu\n", macs.size(), devices);
    return 1;
  }

  dravik::qztypes::ReqMsgStructOnDemandStats request;
  request.Fields = {"status_dump.version"};
  // An empty emplace switches the table on with its default settings.
  request.Tables.LinksStats.emplace();
  request.Tables.RadioStats.emplace();
  request.Tables.EthernetStats.emplace();
  request.Tables.MeanLinkStats.emplace();
  const std::int64_t endTs = std::time(nullptr);
  // A window of the last 900 seconds, fixed once so that each call, measured or raw, asks for the
  // same span.
  const std::int64_t startTs = endTs - 900;

  dravik::e2e::E2E adapter(base, "", {}, std::make_shared<NoHost>());
  const std::vector<std::string> noParams;
  const std::string plainBody = dravik::e2e::statsRequestBody(macs, noParams, 0, 0);
  const std::string windowBody = dravik::e2e::statsRequestBody(macs, noParams, startTs, endTs);
  // The raw counterpart of one Stats call: four table requests with the plain body, the mean links
  // with the time window, and the status dump, six in all. Returns the total body size. The
  // answers are dereferenced unchecked, so the controller must stay reachable.
  const auto rawSix = [&] {
    std::size_t bytes = 0;
    for (const auto* path : {"/local/getAggrSystemStats", "/local/getAggrLinkStats", "/local/getAggrRadioStats",
                             "/local/getAggrNetworkStats"}) {
      bytes += get(path, plainBody)->body.size();
    }
    bytes += get("/local/getAggrMeanLinks", windowBody)->body.size();
    bytes += get("/api/v2/getCtrlStatusDump", "")->body.size();
    return bytes;
  };

  const auto before = memoryKiB();
  std::size_t records = 0, recordBytes = 0, answerBytes = 0;
  std::vector<double> statsWall, statsCpu, rawWall, rawCpu;
  // Three extra rounds serve as warm-up: 50 calls make 53 rounds, of which 50 are recorded.
  for (std::size_t i = 0; i < calls + 3; ++i) {
    auto cpu0 = threadCpuMicros();
    auto t0 = Clock::now();
    auto result = run(io, adapter.Stats(request, macs, startTs, endTs));
    const double wall = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    const double cpu = threadCpuMicros() - cpu0;
    // Overwritten each round, so the check after the loop and the printed sizes describe the last
    // call.
    records = result->size();
    recordBytes = 0;
    for (const auto& record : *result) recordBytes += record.size();

    // The raw requests follow their Stats call directly, so both halves of a pair meet the
    // controller in much the same state.
    cpu0 = threadCpuMicros();
    t0 = Clock::now();
    answerBytes = rawSix();
    const double raw = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    const double rawCpuTime = threadCpuMicros() - cpu0;
    // Skips only after both halves have run, so the warm-up covers the raw path as well.
    if (i < 3) continue;  // warm-up
    statsWall.push_back(wall);
    statsCpu.push_back(cpu);
    rawWall.push_back(raw);
    rawCpu.push_back(rawCpuTime);
  }
  const auto after = memoryKiB();
  // Each device must have produced one record; otherwise the timings are not printed.
  if (records != devices) {
    std::fprintf(stderr, "expected %zu records, got %zu\n", devices, records);
    return 1;
  }

  const double stats = median(statsWall), rawMedian = median(rawWall);
  fmt::print("devices {} | calls {} (after 3 warm-up) | answers {:.0f} KiB per call | records {:.0f} KiB\n", devices,
             calls, static_cast<double>(answerBytes) / 1024, static_cast<double>(recordBytes) / 1024);
  // Times were collected in microseconds; the divisions by 1e3 below turn them into milliseconds.
  fmt::print("{:<34} {:>10} {:>10} {:>14}\n", "", "median ms", "mean ms", "agent CPU ms");
  fmt::print("{:<34} {:>10.2f} {:>10.2f} {:>14.2f}\n", "Stats (6 requests + regrouping)", stats / 1e3,
             mean(statsWall) / 1e3, median(statsCpu) / 1e3);
  fmt::print("{:<34} {:>10.2f} {:>10.2f} {:>14.2f}\n", "same 6 requests raw", rawMedian / 1e3, mean(rawWall) / 1e3,
             median(rawCpu) / 1e3);
  // Takes the difference of the two medians, not the median of the paired differences. With 30 ms
  // for Stats and 18 ms raw it prints 12 ms of own work, 40% of the call, and 60% waiting.
  fmt::print(
      "agent's own work (decode, regroup, encode): {:.2f} ms per call, {:.0f}% of the call; "
      "waiting on the simulator and HTTP: {:.0f}%\n",
      (stats - rawMedian) / 1e3, 100 * (stats - rawMedian) / stats, 100 * rawMedian / stats);
  // The peak covers the whole life of the process, including setup, warm-up and the raw requests,
  // not the Stats calls alone.
  fmt::print("memory: resident {} KiB before the calls, {} KiB after; peak {} KiB\n", before.first, after.first,
             after.second);
  return 0;
}

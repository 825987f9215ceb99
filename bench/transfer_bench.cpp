// File transfer benchmark: the agent's transfer service against curl moving
// the same file to and from the same store, taking turns, in one run. Prints
// throughput, CPU and, for ours, how far the resident memory grew during a
// transfer (the service streams, so it must not grow with the file).
//
//   transfer_bench --file F --url BASE [--secure-url BASE --certs DIR --cacert PEM] [--rounds N] [--work DIR]
//                  [--store-root DIR]
//
// BASE is the store's URL up to the file name ("http://127.0.0.1:PORT/store/").
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "utils/orbistra/server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string file;
  std::string url;
  std::string secureURL;
  std::string certs;
  std::string cacert;
  std::string work = ".";
  std::string storeRoot;  // where the store keeps the uploads, to remove them after each round
  int rounds = 3;
};

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;
  long rssGrowthKiB = 0;  // ours only
  bool ok = false;
};

double cpuOf(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Resets the peak resident size (VmHWM) to the present one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sends standard output to /dev/null while it lives: the upload's request
// head is written there, and the table must stay readable.
class quietStdout {
 public:
  quietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~quietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

Run ours(const std::function<boost::asio::awaitable<dravik::Expected<void>>()>& transfer) {
  const quietStdout quiet;
  boost::asio::io_context io;
  dravik::Expected<void> outcome = dravik::Error("not run");
  resetPeak();
  const long before = statusKiB("VmRSS:");
  rusage startUsage{};
  ::getrusage(RUSAGE_SELF, &startUsage);
  const auto start = Clock::now();
  boost::asio::co_spawn(io, transfer(), [&](std::exception_ptr, dravik::Expected<void> result) { outcome = result; });
  io.run();
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage endUsage{};
  ::getrusage(RUSAGE_SELF, &endUsage);
  run.cpuSeconds = cpuOf(endUsage) - cpuOf(startUsage);
  run.rssGrowthKiB = statusKiB("VmHWM:") - before;
  run.ok = static_cast<bool>(outcome);
  if (!outcome) fmt::print(stderr, "ours: {}\n", outcome.error().Message());
  return run;
}

Run curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-sS", "--fail", "--no-progress-meter", "-o", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp("curl", raw.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpuSeconds = cpuOf(usage);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Row {
  std::vector<Run> ours;
  std::vector<Run> curl;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--file")
      options.file = value;
    else if (name == "--url")
      options.url = value;
    else if (name == "--secure-url")
      options.secureURL = value;
    else if (name == "--certs")
      options.certs = value;
    else if (name == "--cacert")
      options.cacert = value;
    else if (name == "--work")
      options.work = value;
    else if (name == "--store-root")
      options.storeRoot = value;
    else if (name == "--rounds")
      options.rounds = std::stoi(value);
    else {
      fmt::print(stderr, "unknown option {}\n", name);
      return 2;
    }
  }
  if (options.file.empty() || options.url.empty()) {
    fmt::print(stderr,
               "usage: transfer_bench --file F --url BASE [--secure-url BASE --certs DIR --cacert PEM] "
               "[--rounds N] [--work DIR] [--store-root DIR]\n");
    return 2;
  }
  const double mib = static_cast<double>(fs::file_size(options.file)) / (1024.0 * 1024.0);
  dravik::orbistra::Server server(dravik::orbistra::TransferTLSContext(options.certs));
  const std::string fetched = (fs::path(options.work) / "fetched").string();

  struct Scheme {
    std::string name;
    std::string base;
    std::vector<std::string> curlTLS;
  };
  std::vector<Scheme> schemes{{"http", options.url, {}}};
  if (!options.secureURL.empty()) schemes.push_back({"https", options.secureURL, {"--cacert", options.cacert}});

  std::map<std::string, Row> rows;
  bool failed = false;
  for (const auto& scheme : schemes) {
    // The file both download, put to the store once before the rounds.
    const std::string source = scheme.base + "bench-source-" + scheme.name + ".bin";
    std::vector<std::string> seed = scheme.curlTLS;
    seed.insert(seed.end(), {"-T", options.file, source});
    if (!curl(seed).ok) {
      fmt::print(stderr, "cannot put {}\n", source);
      return 1;
    }
    for (int round = 0; round < options.rounds; ++round) {
      // Each upload makes a new file: the store answers a replacement
      // differently, and both clients must be measured alike.
      const std::string upURL = fmt::format("{}bench-{}-{}-ours.bin", scheme.base, scheme.name, round);
      const std::string curlUpURL = fmt::format("{}bench-{}-{}-curl.bin", scheme.base, scheme.name, round);
      std::vector<std::string> curlUp = scheme.curlTLS;
      curlUp.insert(curlUp.end(), {"-T", options.file, curlUpURL});
      std::vector<std::string> curlDown = scheme.curlTLS;
      curlDown.insert(curlDown.end(), {"-o", fetched, source});
      Run up, upCurl, down, downCurl;
      const std::vector<std::function<void()>> downloads{
          [&] { down = ours([&] { return server.DownloadFile(nullptr, fetched, source); }); },
          [&] { downCurl = curl(curlDown); }};
      const std::vector<std::function<void()>> uploads{
          [&] { up = ours([&] { return server.UploadFile(nullptr, upURL + "?signature=bench", options.file, ""); }); },
          [&] { upCurl = curl(curlUp); }};
      // Who goes first alternates, and every transfer starts with no dirty
      // pages left by the one before: writing a gigabyte back to disk
      // otherwise weighs on whichever transfer comes next.
      const bool oursFirst = round % 2 == 0;
      for (const auto* steps : {&downloads, &uploads}) {
        for (std::size_t i = 0; i < 2; ++i) {
          ::sync();
          (*steps)[oursFirst ? i : 1 - i]();
          fs::remove(fetched);
        }
      }
      if (!options.storeRoot.empty()) {
        fs::remove(fs::path(options.storeRoot) / fmt::format("bench-{}-{}-ours.bin", scheme.name, round));
        fs::remove(fs::path(options.storeRoot) / fmt::format("bench-{}-{}-curl.bin", scheme.name, round));
      }
      for (const auto* run : {&up, &upCurl, &down, &downCurl}) failed |= !run->ok;
      rows[scheme.name + " upload"].ours.push_back(up);
      rows[scheme.name + " upload"].curl.push_back(upCurl);
      rows[scheme.name + " download"].ours.push_back(down);
      rows[scheme.name + " download"].curl.push_back(downCurl);
    }
  }

  fmt::print("{:.0f} MiB file, {} rounds, ours and curl taking turns; medians\n", mib, options.rounds);
  fmt::print("{:<16} {:>10} {:>10} {:>7} {:>12} {:>12} {:>14}\n", "transfer", "ours MB/s", "curl MB/s", "ratio",
             "ours CPU s", "curl CPU s", "ours RSS +KiB");
  for (const auto& [name, row] : rows) {
    std::vector<double> oursRate, curlRate, oursCpu, curlCpu;
    long growth = 0;
    for (const auto& run : row.ours) {
      oursRate.push_back(mib * 1.048576 / run.seconds);
      oursCpu.push_back(run.cpuSeconds);
      growth = std::max(growth, run.rssGrowthKiB);
    }
    for (const auto& run : row.curl) {
      curlRate.push_back(mib * 1.048576 / run.seconds);
      curlCpu.push_back(run.cpuSeconds);
    }
    fmt::print("{:<16} {:>10.0f} {:>10.0f} {:>7.2f} {:>12.2f} {:>12.2f} {:>14}\n", name, median(oursRate),
               median(curlRate), median(oursRate) / median(curlRate), median(oursCpu), median(curlCpu), growth);
  }
  fmt::print(
      "ratio: ours / curl throughput (target at least 0.9); RSS +KiB: the largest growth of this process's\n"
      "resident size during one of its transfers (target under 4 MB)\n");
  return failed ? 1 : 0;
}

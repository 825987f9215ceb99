// The endurance run: the real agent program through a thousand management
// sessions against both simulators on loopback, ended in turn by a normal
// close, a dropped connection and a close followed by a refused handshake,
// with varying discovery answers, claims, refused claims and two releases of
// the device, RPCs and live events in every claimed session. The agent's
// memory, descriptors and threads are sampled every hundred sessions; any
// growth beyond a small bound after the first sample fails the run, and so
// does an unclean exit on SIGTERM or a sanitizer report. bench/README.md
// explains the figures and the bounds.
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/endurance_server.hpp"
#include "bench/options.hpp"
#include "bench/session_agent.hpp"
#include "sim/controller_sim.hpp"
#include "sim/mgmt_sim.hpp"

namespace {

namespace bench = dravik::bench;
namespace fs = std::filesystem;
namespace sim = dravik::sim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kRpcPath = "/api/endurance";
constexpr std::size_t kRpcsPerSession = 4;
constexpr std::size_t kEventsPerSession = 4;
// Sessions ended by the server's release of the device: each costs the
// agent's fixed 60-second pause, so there are only two.
constexpr std::size_t kReleases[] = {250, 750};
// The agent closes its session and exits within this after SIGTERM; its own
// forced exit (which would skip the leak check) comes after 10 seconds.
constexpr auto kStopLimit = 9s;

struct Options {
  fs::path agent;
  std::size_t sessions = 1000;
  std::size_t every = 100;
  long rssBoundKiB = 2048;
  long anonBoundKiB = 2048;
  long descriptorBound = 2;
  long threadBound = 0;
  bool memoryBounds = true;
  std::chrono::milliseconds wait = 15s;  // for each answer the agent owes
  bool keep = false;
};

void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --agent PATH [--sessions N] [--every N] [--rss-bound-kib K] [--anon-bound-kib K]\n"
               "          [--descriptor-bound N] [--thread-bound N] [--no-memory-bounds] [--wait-seconds S] [--keep]\n",
               program);
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  const bench::Option options[] = {
      {"--keep", false, [&](const std::string&) { o.keep = true; }},
      {"--no-memory-bounds", false, [&](const std::string&) { o.memoryBounds = false; }},
      {"--agent", true, [&](const std::string& v) { o.agent = v; }},
      {"--sessions", true, [&](const std::string& v) { o.sessions = std::stoul(v); }},
      {"--every", true, [&](const std::string& v) { o.every = std::stoul(v); }},
      {"--rss-bound-kib", true, [&](const std::string& v) { o.rssBoundKiB = std::stol(v); }},
      {"--anon-bound-kib", true, [&](const std::string& v) { o.anonBoundKiB = std::stol(v); }},
      {"--descriptor-bound", true, [&](const std::string& v) { o.descriptorBound = std::stol(v); }},
      {"--thread-bound", true, [&](const std::string& v) { o.threadBound = std::stol(v); }},
      {"--wait-seconds", true, [&](const std::string& v) { o.wait = std::chrono::seconds(std::stol(v)); }},
  };
  if (!bench::ParseOptions(argc, argv, options) || o.agent.empty() || o.sessions == 0 || o.every == 0)
    return std::nullopt;
  return o;
}

bool isRelease(std::size_t n) {
  for (const std::size_t release : kReleases)
    if (n == release) return true;
  return false;
}

// Session numbers count from 1; the simulator's indexes from 0. A claim is
// refused in every tenth session and in the one after each release.
bool claims(std::size_t n) { return n % 10 != 5 && !isRelease(n - 1); }

enum class Ending : std::uint8_t { close, drop, closeThenRefuse, release };

Ending endingOf(std::size_t n) {
  if (isRelease(n)) return Ending::release;
  switch (n % 3) {
    case 0: return Ending::close;
    case 1: return Ending::drop;
    default: return Ending::closeThenRefuse;
  }
}

// Discovery answers for session `n`, scripted while the session before it is
// still open: a new cookie each time, in every fourth a move to the same
// origin first (which the agent follows at once) and in every fiftieth a
// failed discovery first (which it retries after the server-set wait).
void scriptDiscovery(sim::MgmtSim& mgmt, std::size_t n) {
  if (n % 50 == 20) mgmt.ScriptDiscovery(sim::DiscoveryAnswer::Reply(404, {}, "no such device"));
  if (n % 4 == 2) mgmt.ScriptDiscovery(sim::DiscoveryAnswer::Reply(301, {{"Location", mgmt.URL() + "/moved"}}));
  mgmt.ScriptDiscovery(sim::DiscoveryAnswer::Redirect(fmt::format("SRV=endurance-{}", n % 5),
                                                      mgmt.URL() + std::string(sim::kWebSocketPath)));
}

std::string mib(long kib) { return fmt::format("{:.2f} MiB", static_cast<double>(kib) / 1024); }

struct Sample {
  std::size_t session = 0;
  bench::Footprint footprint;
  double seconds = 0;
};

void printSample(const Sample& sample, const std::optional<Sample>& base) {
  const auto& f = sample.footprint;
  std::string growth;
  if (base) {
    const auto& b = base->footprint;
    growth =
        fmt::format("  (since {}: RSS {:+} KiB, anon {:+} KiB, fds {:+}, threads {:+})", base->session,
                    f.rssKiB - b.rssKiB, f.anonKiB - b.anonKiB, f.descriptors - b.descriptors, f.threads - b.threads);
  }
  fmt::print("session {:>5} at {:>6.1f} s: VmRSS {}, RssAnon {}, fds {}, threads {}{}\n", sample.session,
             sample.seconds, mib(f.rssKiB), mib(f.anonKiB), f.descriptors, f.threads, growth);
  std::fflush(stdout);
}

// The bounds a sample breaks, as text.
std::vector<std::string> breaches(const Options& options, const Sample& sample, const Sample& base) {
  const auto& f = sample.footprint;
  const auto& b = base.footprint;
  std::vector<std::string> found;
  const auto check = [&](std::string_view what, long now, long then, long bound, std::string_view unit) {
    if (now - then > bound)
      found.push_back(fmt::format("session {}: {} grew by {} {} since session {} (bound {})", sample.session, what,
                                  now - then, unit, base.session, bound));
  };
  if (options.memoryBounds) {
    check("VmRSS", f.rssKiB, b.rssKiB, options.rssBoundKiB, "KiB");
    check("RssAnon", f.anonKiB, b.anonKiB, options.anonBoundKiB, "KiB");
  }
  check("open descriptors", f.descriptors, b.descriptors, options.descriptorBound, "");
  check("threads", f.threads, b.threads, options.threadBound, "");
  return found;
}

// A sanitizer's report in the agent's output, as its first line.
std::optional<std::string> sanitizerReport(const fs::path& output) {
  std::ifstream file(output);
  for (std::string line; std::getline(file, line);) {
    // Reports, and the sanitizers' own failures ("LeakSanitizer has
    // encountered a fatal error"), which would leave leaks unchecked.
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) return line;
  }
  return std::nullopt;
}

bool logHolds(const fs::path& log, std::string_view text) {
  std::ifstream file(log);
  for (std::string line; std::getline(file, line);)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class Run {
 public:
  Run(const Options& options, sim::ControllerSim& controller, sim::MgmtSim& mgmt, bench::EnduranceServer& server,
      bench::AgentProcess& agent)
      : options_(options), controller_(controller), mgmt_(mgmt), server_(server), agent_(agent) {}

  // One session, from its opening to its end; `error` says what went wrong.
  std::optional<std::string> Session(std::size_t n, std::chrono::milliseconds openLimit) {
    auto session = mgmt_.WaitSession(openLimit);
    if (!session) return fmt::format("no session opened within {} s", openLimit.count() / 1000);
    if (session->Index() != n - 1) return fmt::format("the simulator counts {} sessions", session->Index() + 1);
    current_ = session;
    if (n < options_.sessions) scriptDiscovery(mgmt_, n + 1);
    const std::size_t index = session->Index();
    if (!claims(n)) {
      if (!server_.WaitCount(index, {708}, 1, options_.wait)) return "the refused claim got no 708";
    } else if (auto failed = managed(*session, n)) {
      return failed;
    }
    if (n % options_.every == 0) {
      auto footprint = agent_.Read();
      if (!footprint) return footprint.error().Message();
      samples_.push_back({n, *footprint, std::chrono::duration<double>(Clock::now() - start_).count()});
    }
    if (n == options_.sessions) return std::nullopt;  // the agent is stopped with this session open
    switch (endingOf(n)) {
      case Ending::close: session->Close(1000, ""); break;
      case Ending::drop: session->Drop(); break;
      case Ending::closeThenRefuse:
        mgmt_.RefuseHandshake({503, "busy"});
        ++refusals_;
        session->Close(1000, "");
        break;
      case Ending::release: session->Close(4000, "SRV_DEVICE_UNCLAIM"); break;
    }
    if (!session->WaitEnd(options_.wait)) return "the session did not end";
    server_.Forget(index);
    return std::nullopt;
  }

  const std::vector<Sample>& Samples() const { return samples_; }
  std::size_t Refusals() const { return refusals_; }
  std::shared_ptr<sim::MgmtSession> Current() const { return current_; }

 private:
  // A claimed session: the claim's answer, the server's reconnect timing,
  // RPCs, now and then an account update, and live events.
  std::optional<std::string> managed(sim::MgmtSession& session, std::size_t n) {
    const std::size_t index = session.Index();
    if (!server_.WaitCount(index, {408}, 1, options_.wait)) return "the claim got no 408";
    // One second between failed attempts, without a random addition: the
    // smallest wait the server can set, as 0 means the configured back-off.
    session.Send(R"({"msgType":117,"data":{"waitTime":1,"deltaTime":0}})");
    if (!server_.WaitCount(index, {417, 717}, 1, options_.wait) || server_.Count(index, 417) != 1)
      return "the reconnect interval got no 417";
    for (std::size_t id = 0; id < kRpcsPerSession; ++id)
      session.Send(fmt::format(R"({{"msgType":151,"data":{{"url":"{}","method":"get","id":{}}}}})", kRpcPath, id));
    if (!server_.WaitCount(index, {451, 751}, kRpcsPerSession, options_.wait))
      return fmt::format("{} of {} RPCs answered", server_.Count(index, 451) + server_.Count(index, 751),
                         kRpcsPerSession);
    if (server_.Count(index, 751) != 0) return fmt::format("{} RPCs failed (751)", server_.Count(index, 751));
    if (n % 7 == 0) {
      session.Send(fmt::format(R"({{"msgType":108,"accountId":"endurance-update-{}"}})", n));
      if (!server_.WaitCount(index, {408}, 2, options_.wait)) return "the account update got no 408";
    }
    // The agent's stream readers connect after the claim; toggling a node
    // until enough events came through needs no guess of when they did.
    const auto deadline = Clock::now() + options_.wait;
    while (server_.Count(index, 699) < kEventsPerSession) {
      if (Clock::now() > deadline)
        return fmt::format("{} of {} events arrived as 699", server_.Count(index, 699), kEventsPerSession);
      controller_.SetNodeStatus(nodeMac_, nodeUp_ ? 1 : 2);
      nodeUp_ = !nodeUp_;
      (void)server_.WaitCount(index, {699}, kEventsPerSession, 50ms);
    }
    return std::nullopt;
  }

  const Options& options_;
  sim::ControllerSim& controller_;
  sim::MgmtSim& mgmt_;
  bench::EnduranceServer& server_;
  bench::AgentProcess& agent_;
  const std::string nodeMac_ = controller_.Topology().Nodes().front().mac;
  bool nodeUp_ = true;
  const Clock::time_point start_ = Clock::now();
  std::vector<Sample> samples_;
  std::size_t refusals_ = 0;
  std::shared_ptr<sim::MgmtSession> current_;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "endurance: FAILED: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parseOptions(argc, argv);
  if (!parsed) {
    usage(argv[0]);
    return 2;
  }
  const Options& options = *parsed;
  char pattern[] = "/tmp/endurance-XXXXXX";
  if (!mkdtemp(pattern)) return fail("no scratch directory");
  const fs::path scratch = pattern;
  fmt::print("endurance | agent {} | {} sessions | memory bounds {}\n", options.agent.string(), options.sessions,
             options.memoryBounds ? fmt::format("RSS +{} KiB, anon +{} KiB", options.rssBoundKiB, options.anonBoundKiB)
                                  : std::string("off"));
  fmt::print("bounds after session {}: descriptors +{}, threads +{}\n", options.every, options.descriptorBound,
             options.threadBound);
  std::fflush(stdout);

  sim::SimOptions controllerOptions;
  controllerOptions.nodes = 20;
  sim::ControllerSim controller(controllerOptions);
  if (auto started = controller.RunInBackground(); !started) return fail(started.error().Message());
  controller.ScriptPath(std::string(kRpcPath), sim::Fault::body(R"({"result":"ok","nodes":20})"));

  auto server = std::make_shared<bench::EnduranceServer>([](std::size_t index) { return claims(index + 1); });
  sim::MgmtSimOptions mgmtOptions;
  mgmtOptions.recordMessages = false;
  mgmtOptions.observer = server;
  sim::MgmtSim mgmt(mgmtOptions);
  if (auto started = mgmt.Start(); !started) return fail(started.error().Message());
  scriptDiscovery(mgmt, 1);

  bench::AgentProcess agent;
  if (auto started = agent.Start({options.agent, scratch, mgmt.URL(), controller.URL()}); !started)
    return fail(started.error().Message());
  const auto start = Clock::now();
  Run run(options, controller, mgmt, *server, agent);
  std::optional<Sample> base;
  std::size_t reported = 0;
  std::vector<std::string> broken;
  for (std::size_t n = 1; n <= options.sessions; ++n) {
    // The first session waits for the agent's start; one after a release
    // for its 60-second pause.
    const auto openLimit = n == 1 || isRelease(n - 1) ? std::chrono::milliseconds(90s) : options.wait + 5s;
    if (auto failed = run.Session(n, openLimit)) {
      return fail(fmt::format("session {}: {}; kept: {}", n, *failed, scratch.string()));
    }
    for (; reported < run.Samples().size(); ++reported) {
      const Sample& sample = run.Samples()[reported];
      printSample(sample, base);
      if (!base)
        base = sample;
      else
        for (auto& breach : breaches(options, sample, *base)) broken.push_back(std::move(breach));
    }
  }
  const double runSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  const auto stopped = agent.Stop(kStopLimit);
  const auto end = run.Current()->WaitEnd(5s);
  const auto status = agent.ExitStatus();
  const auto upgrades = mgmt.UpgradeRequests().size();
  const auto discoveries = mgmt.DiscoveryRequests().size();
  fmt::print("{} sessions in {:.0f} s; {} upgrade requests ({} refused), {} discovery requests\n", options.sessions,
             runSeconds, upgrades, run.Refusals(), discoveries);
  if (upgrades != options.sessions + run.Refusals())
    broken.push_back(
        fmt::format("{} upgrade requests for {} sessions and {} refusals", upgrades, options.sessions, run.Refusals()));
  if (!stopped) {
    broken.push_back(fmt::format("the agent did not exit within {} s of SIGTERM", kStopLimit.count()));
  } else {
    fmt::print("stopped by SIGTERM in {} ms, exit status {}\n", stopped->count(),
               status && WIFEXITED(*status) ? std::to_string(WEXITSTATUS(*status)) : std::string("(by a signal)"));
    // An interrupted agent exits with status 1 once it has closed its
    // session; a sanitizer's exit code means it found something.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 1)
      broken.push_back("the agent did not exit as it does after an interrupt (status 1)");
  }
  if (!end || !end->agentClose) broken.push_back("the agent did not close its last session on SIGTERM");
  if (logHolds(agent.LogFile(), "Exiting forcefully")) broken.push_back("the agent's forced exit fired");
  if (auto report = sanitizerReport(agent.OutputFile()))
    broken.push_back(fmt::format("sanitizer report in {}: {}", agent.OutputFile().string(), *report));

  const bool failed = !broken.empty();
  for (const auto& breach : broken) std::fprintf(stderr, "endurance: FAILED: %s\n", breach.c_str());
  if (options.keep || failed) {
    fmt::print("kept: {}\n", scratch.string());
  } else {
    std::error_code error;
    fs::remove_all(scratch, error);
  }
  if (!failed) fmt::print("endurance: passed\n");
  return failed ? 1 : 0;
}

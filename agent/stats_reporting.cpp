// Stats requests (types 103 and 104): when to report, for which devices and
// which time window, in replies of at most 100 devices each.
#include <algorithm>
#include <chrono>
#include <span>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/constants.hpp"
#include "agent/log.hpp"
#include "agent/msg_types.hpp"
#include "common/unix_time.hpp"
#include "logging/list_text.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace json = boost::json;
namespace {

// One reply never carries the tables of more devices than this.
constexpr std::size_t kStatsBatchSize = 100;
// A periodic loop held up for longer than this past a window's end skips the
// windows it missed instead of catching up on each.
constexpr std::int64_t kMaxStatsLag = 3600;

// The request record: the first element of the "stats" list.
Expected<qztypes::ReqMsgStructOnDemandStats> requestRecord(const std::optional<std::string>& stats) {
  if (!stats) return Error("unexpected end of JSON input");
  json::error_code ec;
  const json::value value = json::parse(*stats, ec);
  if (ec) return Error(ec.message());
  auto records = qztypes::DecodeOnDemandStatsArray(value);
  if (!records) return records.error();
  if (records->empty()) return qztypes::ReqMsgStructOnDemandStats{};
  return std::move(records->front());
}

// The devices of one cycle: the requested ones that are online, in the
// request's order, or every online device when the request names none.
std::vector<std::string> cycleDevices(std::vector<std::string> online, const std::vector<std::string>& wanted) {
  if (online.empty() || wanted.empty()) return online;
  std::vector<std::string> devices;
  for (const auto& mac : wanted)
    if (std::find(online.begin(), online.end(), mac) != online.end()) devices.push_back(mac);
  return devices;
}

// The "stats" member of a reply. The records are JSON texts; the envelope's
// encoder checks the whole. The records make up nearly all of it, so it is
// sized once for them instead of growing (and being copied) on the way.
std::string statsObject(std::int64_t ts, const std::vector<std::string>& records) {
  std::string head = fmt::format(R"({{"ts":{},"eType":"{}","devices_tables":[)", ts, kAgentType);
  std::size_t size = head.size() + records.size() + 2;
  for (const auto& record : records) size += record.size();
  std::string object;
  object.reserve(size);
  object += head;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) object += ',';
    object += records[i];
  }
  object += "]}";
  return object;
}

// The text of a stats reply. A stats object that cannot be encoded turns a
// success into a failure without it.
std::string replyText(respStruct reply) {
  auto text = EncodeRespStruct(reply);
  if (!text && reply.Stats) {
    log().Errorf("Error while parsing stats response {}", text.error());
    reply.MsgType = static_cast<std::uint16_t>(reply.MsgType - kReplySuccessOffset + kReplyFailureOffset);
    reply.Stats.reset();
    text = EncodeRespStruct(reply);
  }
  return text ? std::move(*text) : std::string();
}

}  // namespace

boost::asio::awaitable<void> Agent::handleStats(respStruct msg) {
  // Every way out is by return: a cancelled wait reports instead of throwing.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const bool periodic = msg.MsgType == kPeriodicStatsRequest;
  log().Debugf("Invoked handleStats");

  auto record = requestRecord(msg.Stats);
  if (!record) {
    log().Debugf("{}", msg.Stats.value_or(""));
    log().Errorf("Bad Message for stats {}", record.error());
  }
  const qztypes::ReqMsgStructOnDemandStats request = record ? std::move(*record) : qztypes::ReqMsgStructOnDemandStats{};

  // The agent's tasks share its one I/O thread, and nothing below suspends
  // between reading periodicStats_ and updating it, so two periodic loops
  // never take the same window.
  if (periodic) {
    periodicStats_.interval = request.Interval;
    if (periodicStats_.lastTs == 0) periodicStats_.lastTs = UnixSeconds();
  }

  do {
    const auto cycle = nextStatsCycle(periodic, request.Interval);
    log().Debugf("Fetching next stats in {} seconds", cycle.wait);
    if (ctx_->Done() || !co_await ctx_->Sleep(std::chrono::seconds(cycle.wait))) {
      log().Debugf("Exiting handleStats loop");
      break;
    }
    co_await reportStats(msg, record ? &request : nullptr, periodic, cycle.windowEnd);
  } while (periodic);

  if (periodic) log().Debugf("Exited handleStats loop");
}

Agent::statsCycle Agent::nextStatsCycle(bool periodic, std::int64_t interval) {
  statsCycle cycle{periodic ? periodicStats_.lastTs + interval : 0, 1};
  if (const std::int64_t now = UnixSeconds(); now < cycle.windowEnd) {
    cycle.wait = cycle.windowEnd - now;
  } else if (periodic && now - cycle.windowEnd > kMaxStatsLag) {
    periodicStats_.lastTs = now - periodicStats_.interval;
    cycle.windowEnd = now;
  }
  return cycle;
}

boost::asio::awaitable<void> Agent::reportStats(const respStruct& msg,
                                                const qztypes::ReqMsgStructOnDemandStats* request, bool periodic,
                                                std::int64_t windowEnd) {
  auto online = co_await ctlr_->GetOnlineNodeMACList();
  if (!online) {
    respStruct reply;
    reply.MsgType = msg.MsgType + kReplyFailureOffset;
    reply.TimeStamp = UnixSeconds();
    std::string text = replyText(std::move(reply));
    co_await queueMessage(std::move(text));
    co_return;
  }
  const std::vector<std::string> devices = cycleDevices(std::move(*online), msg.MACs);

  // A periodic request takes the next window.
  statsWindow window{.windowEnd = windowEnd};
  if (periodic) {
    window.start = periodicStats_.lastTs;
    periodicStats_.lastTs += periodicStats_.interval;
    window.end = periodicStats_.lastTs;
  }
  for (std::size_t first = 0; first < devices.size(); first += kStatsBatchSize) {
    const std::span<const std::string> batch(devices.data() + first, std::min(kStatsBatchSize, devices.size() - first));
    co_await reportStatsBatch(msg, request, batch, window);
  }
}

boost::asio::awaitable<void> Agent::reportStatsBatch(const respStruct& msg,
                                                     const qztypes::ReqMsgStructOnDemandStats* request,
                                                     std::span<const std::string> batch, const statsWindow& window) {
  const std::uint16_t type = msg.MsgType;
  log().Debugf("Processing MACs {}", logging::ListText(batch));
  Expected<std::vector<std::string>> tables = Error("bad message for stats: parse error");
  if (request)
    tables =
        co_await ctlr_->Stats(*request, std::vector<std::string>(batch.begin(), batch.end()), window.start, window.end);

  respStruct reply;
  reply.MsgType = type + kReplyFailureOffset;
  if (!tables) {
    log().Errorf("Error while fetching stats {}", tables.error());
  } else if (!tables->empty()) {
    reply.MsgType = type + kReplySuccessOffset;
    reply.Stats = statsObject(UnixSeconds(), *tables);
  } else {
    log().Infof("No data to send for msgType:{}, MACs:{}", type, logging::ListText(batch));
    // Only an on-demand request for one device hears that it has no data.
    if (type != kOnDemandStatsRequest || msg.MACs.size() != 1) co_return;
  }
  reply.ETime = window.windowEnd * 1000;
  reply.TimeStamp = UnixSeconds();
  std::string text = replyText(std::move(reply));
  co_await queueMessage(std::move(text));
}

}  // namespace dravik::agent

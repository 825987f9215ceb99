/*
 * Writes the session transcript: observer callbacks turn their arguments into text, and line()
 * puts the time in front and hands the result to sink_. For messages, DescribeMessage parses the
 * JSON, switches on msgType and adds a few members to a label, while Shorten supplies the start of
 * the raw text. The lookup helpers give "", a null pointer or no value when a member is absent or
 * of another kind, so a partly filled message still gets its label. Nothing is remembered between
 * calls, so a line depends on its arguments and the clock alone.
 */
#include "sim/mgmt_transcript.hpp"

#include <chrono>
#include <ctime>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/json_text.hpp"

namespace dravik::sim {
namespace json = boost::json;

namespace {

// Caps the raw text of a message; the label in front of it is not shortened.
constexpr std::size_t kShownBytes = 160;

// A member as short text: texts unquoted, anything else as JSON.
std::string member(const json::object& object, std::string_view key) {
  // An absent member and an empty string both come back as "", so callers can't tell them apart. A
  // number comes back as its digits, which lets callers compare it as text.
  const json::value* value = object.if_contains(key);
  if (!value) return "";
  if (value->is_string()) return std::string(value->get_string());
  auto text = ToJson(*value);
  return text ? *text : "";
}

// The pointer refers into `object` and must not outlive it.
const json::object* objectMember(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_object() ? &value->get_object() : nullptr;
}

// "data" may be an object or the text of one.
std::optional<json::object> dataOf(const json::object& message) {
  const json::value* data = message.if_contains("data");
  if (!data) return std::nullopt;
  if (data->is_object()) return data->get_object();
  if (!data->is_string()) return std::nullopt;
  // With an error_code, parse reports bad JSON here instead of throwing. Text such as "[1]" parses
  // but is no object, so it gives no value as well.
  boost::system::error_code error;
  json::value decoded = json::parse(data->get_string(), error);
  if (error || !decoded.is_object()) return std::nullopt;
  return decoded.get_object();
}

// {"a":1,"b":2} gives "a,b"; a null pointer gives "", so a lookup's result can be passed in
// unchecked.
std::string keysOf(const json::object* object) {
  std::string keys;
  if (!object) return keys;
  for (const auto& entry : *object) {
    if (!keys.empty()) keys += ',';
    keys += entry.key();
  }
  return keys;
}

std::string describeRpcReply(const json::object& message, std::string_view label) {
  auto data = dataOf(message);
  // Without usable data the label stands alone, rather than with empty id and url fields.
  if (!data) return std::string(label);
  std::string text = fmt::format("{} id={} url={}", label, member(*data, "id"), member(*data, "url"));
  // Status and error are looked up independently, so a reply holding both objects shows both.
  if (const auto* result = objectMember(*data, "result")) text += fmt::format(" status={}", member(*result, "status"));
  if (const auto* error = objectMember(*data, "error"))
    text += fmt::format(" error={} {}", member(*error, "code"), member(*error, "Message"));
  return text;
}

std::string describeEvent(const json::object& message) {
  const std::string id = member(message, "eId");
  const json::object* device = objectMember(message, "deviceInfo");
  const std::string mac = device ? member(*device, "mac") : "";
  if (id == "WIRELESS_LINK_STATUS") {
    const json::object* payload = objectMember(message, "varPayload");
    if (!payload) return fmt::format("link event (699) mac={}", mac);
    // The status is compared as text, so the number 0 and the string "0" both read as up. Any
    // other value, and a missing status, reads as down.
    return fmt::format("link event (699) {} {} peer={}", member(*payload, "name"),
                       member(*payload, "status") == "0" ? "up" : "down", member(*payload, "peer_node"));
  }
  return fmt::format("node event (699) {} mac={} {}", id, mac, member(message, "desc"));
}

std::string describeNotification(const json::object& message) {
  // The eId sits inside "data", which may itself be encoded JSON text, hence dataOf rather than
  // objectMember.
  auto data = dataOf(message);
  return fmt::format("notification (650) {} {}", member(message, "type"), data ? member(*data, "eId") : "");
}

std::string describeStats(const json::object& message, unsigned type) {
  const json::object* stats = objectMember(message, "stats");
  const json::value* tables = stats ? stats->if_contains("devices_tables") : nullptr;
  // A missing "stats", a missing table or one that is not an array counts as 0 devices.
  const std::size_t devices = tables && tables->is_array() ? tables->get_array().size() : 0;
  return fmt::format("stats reply ({}) devices={}", type, devices);
}

}  // namespace

std::string DescribeMessage(std::string_view text) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  if (error || !value.is_object()) return "not a JSON object";
  const json::object& message = value.get_object();
  const json::value* typeValue = message.if_contains("msgType");
  if (!typeValue || !typeValue->is_number()) return "message without msgType";
  // Going through double accepts signed, unsigned and floating-point JSON numbers alike: 100 and
  // 100.0 both select case 100.
  const auto type = static_cast<unsigned>(typeValue->to_number<double>());
  switch (type) {
    case 100:
      return fmt::format("registration (100) serialNo={} mode={}", member(message, "serialNo"),
                         member(message, "mode"));
    case 103: return "periodic stats request (103)";
    case 104: return "stats request (104)";
    case 108: return fmt::format("claim (108) accountId={}", member(message, "accountId"));
    case 113: return "tech dump request (113)";
    case 114: return "ignored message (114)";
    case 117: return "reconnect interval (117)";
    case 150: {
      auto data = dataOf(message);
      // Lists the names inside the "apis" object, where the reply (450) below lists the top-level
      // names of its data.
      return fmt::format("bulk API request (150) apis={}", data ? keysOf(objectMember(*data, "apis")) : "");
    }
    case 151: {
      auto data = dataOf(message);
      if (!data) return "RPC call (151)";
      return fmt::format("RPC call (151) {} {} id={}", member(*data, "method"), member(*data, "url"),
                         member(*data, "id"));
    }
    case 400: return fmt::format("server time (400) qzsTime={}", member(message, "qzsTime"));
    // These four codes share one label, so the code is passed along to be printed in it.
    case 403:
    case 404:
    case 703:
    case 704: return describeStats(message, type);
    case 408: return "claim accepted (408)";
    case 708: return "claim failed (708)";
    case 413: return "tech dump done (413)";
    case 713: return "tech dump failed (713)";
    case 417: return "reconnect interval set (417)";
    case 717: return "reconnect interval refused (717)";
    case 450: {
      auto data = dataOf(message);
      return fmt::format("bulk API reply (450) {}", data ? keysOf(&*data) : "");
    }
    case 750: return "bulk API failed (750)";
    case 451: return describeRpcReply(message, "RPC reply (451)");
    case 751: return describeRpcReply(message, "RPC failed (751)");
    case 650: return describeNotification(message);
    case 699: return describeEvent(message);
    case 700: return "registration refused (700)";
    default: return fmt::format("message ({})", type);
  }
}

std::string Shorten(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The limit counts the bytes kept, not the length of the result: 200 bytes with a limit of 160
  // give the first 160 and then "... (200 bytes)".
  return fmt::format("{}... ({} bytes)", text.substr(0, limit), text.size());
}

void TranscriptPrinter::line(std::string_view text) const {
  // One clock reading feeds both the seconds and the milliseconds; two readings could fall on
  // either side of a second.
  const auto now = std::chrono::system_clock::now();
  // The remainder is the part within the second: 1700000000007 ms leaves 7, printed as 007. The
  // time of day is in UTC because of gmtime below.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  sink_(fmt::format("{:%H:%M:%S}.{:03d} {}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), millis, text));
}

void TranscriptPrinter::Discovered(const RecordedRequest& request, unsigned status) {
  line(fmt::format("agent -> server: discovery {} {} (answered {})", request.method, request.target, status));
}

// WsConnection calls this before its read and write loops start, so it precedes the session's
// message lines.
void TranscriptPrinter::Opened(MgmtSession& session) {
  line(fmt::format("agent -> server: session {} opened: {}", session.Index(), session.Upgrade().target));
}

void TranscriptPrinter::Received(MgmtSession&, const ReceivedMessage& message) {
  line(fmt::format("agent -> server: {}  {}", DescribeMessage(message.text), Shorten(message.text, kShownBytes)));
}

// Called for pings whose pong is held back too, so this line doesn't mean that the ping was
// answered.
void TranscriptPrinter::Pinged(MgmtSession&, const ReceivedPing& ping) {
  line(fmt::format("agent -> server: ping \"{}\"", ping.payload));
}

// WsConnection calls this after the write succeeded; a message still queued when the session ends
// leaves no line.
void TranscriptPrinter::Sent(MgmtSession&, std::string_view text) {
  line(fmt::format("server -> agent: {}  {}", DescribeMessage(text), Shorten(text, kShownBytes)));
}

void TranscriptPrinter::Ended(MgmtSession& session, const SessionEnd& end) {
  std::string how = end.byServer ? "by the server" : "by the agent";
  // agentClose is filled when a close frame from the agent was read; a connection that just broke
  // shows the error text alone.
  if (end.agentClose) how += fmt::format(", agent's close {} \"{}\"", end.agentClose->code, end.agentClose->reason);
  line(fmt::format("session {} ended {} ({})", session.Index(), how, end.error));
}

void TranscriptPrinter::FileStored(std::string_view path, std::size_t bytes) {
  line(fmt::format("agent -> store: file {} ({} bytes)", path, bytes));
}

}  // namespace dravik::sim

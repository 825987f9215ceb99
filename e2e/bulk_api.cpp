// The bulk API: several controller calls in one management request, each
// answer cut down by its template, optionally repeated on a period.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_text.hpp"
#include "common/no_throw.hpp"
#include "e2e/bulk_request.hpp"
#include "e2e/e2e.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"
#include "utils/parse_filtered.hpp"

namespace dravik::e2e {
namespace json = boost::json;
namespace {

using EventChannel = std::atomic<std::shared_ptr<agent::EventQueue>>;

constexpr std::uint16_t kBulkAPIMsgType = 150;

// Puts the request back on the agent's event queue, as a device event whose
// "data" is the request exactly as it was received. A full queue is waited
// for; the wait ends with the agent's context.
boost::asio::awaitable<void> sendTopologyEvent(const EventChannel& eventChannel, const std::string& request) {
  std::string event = fmt::format(R"({{"msgType":{},"deviceInfo":{{}},"data":)", kBulkAPIMsgType);
  event += request;
  event += R"(,"eId":"","eTime":0})";
  const auto queue = eventChannel.load();
  if (!queue) {
    log().Warnf("eventChanel is not set, cannot send topology event");
    co_return;
  }
  co_await queue->async_send(boost::system::error_code(), std::move(event), kNoThrow);
}

boost::asio::awaitable<void> repeatLater(Context::Ptr ctx, std::shared_ptr<EventChannel> eventChannel,
                                         std::chrono::seconds period, std::string request) {
  const bool due = co_await ctx->Sleep(period);
  if (!due) co_return;
  co_await sendTopologyEvent(*eventChannel, request);
}

// Reads an answer through its template as it arrives, so that only the text
// of what the template keeps is ever held. That text is given room as large
// as the answer when the answer announces its length, which a selection
// seldom outgrows: it is then never moved as it grows, and only the pages it
// fills are touched.
class selectingSink final : public http::ResponseSink {
 public:
  explicit selectingSink(const json::value& tmpl) : tmpl_(tmpl) {}

  Expected<http::Reading> Head(unsigned, const http::Fields& headers) override {
    // A length beyond the limit on answers fails as the body comes.
    parser_.emplace(tmpl_, true, std::min(announcedLength(headers), http::kDefaultMaxBodySize));
    return http::Reading::more;
  }

  Expected<http::Reading> Body(std::string_view piece) override {
    // A text that fails to decode is not read further; Select() tells why.
    if (!parser_->Write(piece)) return http::Reading::enough;
    return http::Reading::more;
  }

  // What the template selects of the whole answer.
  Expected<std::optional<utils::SelectionText>> Select() {
    if (!parser_) return Error("no answer was read");
    return parser_->Finish();
  }

 private:
  static std::size_t announcedLength(const http::Fields& headers) {
    for (const auto& field : headers) {
      if (!boost::algorithm::iequals(field.name, "Content-Length")) continue;
      std::size_t length = 0;
      const auto* end = field.value.data() + field.value.size();
      if (std::from_chars(field.value.data(), end, length).ptr == end) return length;
    }
    return 0;
  }

  const json::value& tmpl_;
  std::optional<utils::FilteredParser> parser_;
};

}  // namespace

bool E2E::setEventChannel(std::shared_ptr<agent::EventQueue> queue) {
  std::shared_ptr<agent::EventQueue> unset;
  return eventChannel_->compare_exchange_strong(unset, std::move(queue));
}

boost::asio::awaitable<Expected<std::string>> E2E::GetTopology(std::string requestText) {
  auto request = DecodeBulkAPIRequest(requestText);
  if (!request) {
    log().Errorf("{}", request.error());
    co_return request.error();
  }
  if (request->index) {
    ctx_->Spawn(repeatLater(ctx_, eventChannel_, RepeatPeriod(*request), std::move(requestText)),
                [](std::exception_ptr) {});
  }

  // Members as JSON texts, in key order. An api's answer may be written over
  // "index" or "id" when its key is one of those.
  std::map<std::string, std::string> members;
  if (request->index) members["index"] = std::to_string(*request->index);
  if (request->id) {
    if (auto text = ToJson(*request->id, {.sortKeys = true})) members["id"] = std::move(*text);
  }
  for (auto& [key, api] : request->apis) {
    const std::string shownBody = api.body.value_or("");
    selectingSink answer(api.properties);
    const auto fetched = co_await invokeAPIInto(api.uri, api.method, shownBody, answer);
    if (!fetched) {
      log().Errorf("Error while fetching api URI {}, Method {}, Body:{}", api.uri, api.method, shownBody);
      continue;
    }
    if (*fetched != 200) {
      log().Errorf("Got {} while fetching api URI {}, Method {}, Body:{}", *fetched, api.uri, api.method, shownBody);
      continue;
    }
    auto selected = answer.Select();
    if (!selected) {
      log().Errorf("");
      continue;
    }
    if (!*selected) {
      members[key] = "null";
      continue;
    }
    utils::SelectionText& text = **selected;
    if (!text) {
      log().Errorf("{}", text.error());
      members.erase(key);
      continue;
    }
    members[key] = std::move(*text);
  }

  // An answer's selection can run to megabytes: it is copied once, into
  // room made for all of them.
  std::size_t size = 2;
  for (const auto& [key, text] : members) size += key.size() + text.size() + 4;
  std::string result;
  result.reserve(size);
  result += '{';
  for (const auto& [key, text] : members) {
    if (result.size() > 1) result += ',';
    AppendJsonString(result, key);
    result += ':';
    result += text;
  }
  result += '}';
  co_return result;
}

}  // namespace dravik::e2e

/*
 * Sends one request to a controller and turns any status but 200 into an error. callController
 * returns the whole response, while callControllerInto streams the body through okAnswerSink,
 * which shields the caller's sink from other answers and limits the size.
 */
#include "e2e/controller_call.hpp"

#include "common/http/redact_url.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

// Passes a 200 answer on to the caller's sink and stops at any other status,
// whose body is not wanted; counts the body against the cap.
class okAnswerSink final : public http::ResponseSink {
 public:
  // Keeps references only: the sink and the request must both outlive the transfer.
  okAnswerSink(http::ResponseSink& sink, const http::Request& request) : sink_(sink), request_(request) {}

  Expected<http::Reading> Head(unsigned status, const http::Fields& headers) override {
    // The caller's sink never sees this answer, not even its headers.
    if (status != 200) return http::Reading::enough;
    return sink_.Head(status, headers);
  }

  Expected<http::Reading> Body(std::string_view piece) override {
    // Counted before passing on, so the piece that crosses the limit is withheld, though earlier
    // pieces have already reached the caller's sink. A body of exactly the limit is accepted.
    received_ += piece.size();
    if (received_ > http::kDefaultMaxBodySize)
      return Errorf("{} \"{}\": response body larger than the limit of {} bytes", request_.method,
                    http::RedactURL(request_.url), http::kDefaultMaxBodySize);
    return sink_.Body(piece);
  }

 private:
  http::ResponseSink& sink_;
  const http::Request& request_;
  std::size_t received_ = 0;
};

}  // namespace

boost::asio::awaitable<Expected<http::Response>> callController(const http::Client& client, Context::Ptr ctx,
                                                                std::string url, std::string method, std::string body,
                                                                std::chrono::milliseconds limit) {
  const auto& log = logging::GetLogger("e2e");
  // Logged before `url` and `body` are moved into the request.
  log.Debugf("e2e controller URI: {} data: {}", url, body);
  http::Request request{std::move(method), std::move(url), {}, std::move(body)};
  http::RequestOptions options;
  options.timeLimit = limit;
  auto response = co_await client.Do(std::move(ctx), std::move(request), options);
  if (!response) {
    log.Errorf("{}", response.error());
    co_return response.error();
  }
  if (response->status != 200) {
    auto error = Errorf("Bad Status: {}", response->status);
    log.Errorf("{}", error);
    co_return error;
  }
  co_return response;
}

boost::asio::awaitable<Expected<void>> callControllerInto(const http::Client& client, Context::Ptr ctx, std::string url,
                                                          std::string method, std::string body,
                                                          http::ResponseSink& sink, std::chrono::milliseconds limit) {
  const auto& log = logging::GetLogger("e2e");
  log.Debugf("e2e controller URI: {} data: {}", url, body);
  http::Request request{std::move(method), std::move(url), {}, std::move(body)};
  // `request` has to stay a local that isn't moved from, since okAnswer reads its method and URL
  // for the error text while the transfer runs.
  okAnswerSink okAnswer(sink, request);
  auto status = co_await client.Transfer(std::move(ctx), request, okAnswer, limit);
  if (!status) {
    log.Errorf("{}", status.error());
    co_return status.error();
  }
  // Stopping early in Head isn't an error in itself, so the status still has to be checked here: a
  // 404 ends as "Bad Status: 404".
  if (*status != 200) {
    auto error = Errorf("Bad Status: {}", *status);
    log.Errorf("{}", error);
    co_return error;
  }
  co_return Expected<void>{};
}

}  // namespace dravik::e2e

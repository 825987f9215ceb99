#include "e2e/controller_call.hpp"

#include "logging/logger.hpp"

namespace dravik::e2e {

boost::asio::awaitable<Expected<http::Response>> callController(const http::Client& client, Context::Ptr ctx,
                                                                std::string url, std::string method, std::string body,
                                                                std::chrono::milliseconds limit) {
  const auto& log = logging::GetLogger("e2e");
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

}  // namespace dravik::e2e

/*
 * Asks the onboarding service where the agent should connect. routerConnect first fixes the
 * device's identity, because the request URL carries it, then sends the stored cookie along with
 * the request. A 302 yields the server's location and a cookie, which is kept on disk for the next
 * discovery; any other status becomes an error whose code decides in connect whether to retry at
 * once, wait or give up. Failures below HTTP are logged here and passed on as a plain connection
 * error.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/constants.hpp"
#include "agent/errors.hpp"
#include "agent/identity.hpp"
#include "agent/log.hpp"
#include "common/atomic_file.hpp"
#include "common/http/client.hpp"
#include "common/http/redact_url.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kCookieFile = ".router.cookie";
// Discovery answers are a redirect or a small error payload; a larger body is
// not kept (the answer's status still counts) instead of filling the
// device's memory.
constexpr std::size_t kDiscoveryBodyLimit = 1024 * 1024;

// The cookie the last redirection gave, empty when there is none.
std::string storedCookie(const fs::path& path) {
  // The error_code form does not throw; a path that cannot be examined counts as having no cookie.
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    log().Warnf("Cookie file does not exists");
    return {};
  }
  // A file that cannot be opened reads as empty, the same as no cookie. A read error midway drops
  // the part already read, so a truncated cookie is never sent.
  std::ifstream in(path, std::ios::binary);
  std::string cookie{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return {};
  return cookie;
}

// "404 Not Found"; the code alone when it has no standard reason phrase.
std::string statusLine(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast gives a placeholder in angle brackets for a code it does not know, so 599 becomes just
  // "599".
  if (reason.empty() || reason.front() == '<') return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// The onboarding service's error payload (routerErrorRespStruct): what the
// agent uses of it, missing members left empty.
struct routerError {
  std::int16_t code = 0;
  std::string message;
};

// Separates an absent payload from a malformed one: null, or an object without "error", succeeds
// with code 0 and an empty message, while a wrong type fails.
// {"error":{"code":12,"message":"busy"}} gives 12 and "busy".
Expected<routerError> parseRouterError(const http::Response& response) {
  // Must come first: an oversized body was not kept, so parsing it would report a misleading JSON
  // error.
  if (response.bodyDiscarded) return Errorf("the payload is larger than {} bytes", kDiscoveryBodyLimit);
  const std::string& body = response.body;
  boost::system::error_code ec;
  const json::value document = json::parse(body, ec);
  if (ec) return Error(ec.message());
  routerError parsed;
  if (document.is_null()) return parsed;
  if (!document.is_object()) return Error("the payload is not a JSON object");
  const auto* error = document.as_object().if_contains("error");
  if (!error || error->is_null()) return parsed;
  if (!error->is_object()) return Error("\"error\" is not an object");
  const auto& members = error->as_object();
  // The level is not used, but a wrong type still fails the whole payload.
  if (const auto* level = members.if_contains("level"); level && !level->is_string() && !level->is_null())
    return Error("\"error\".\"level\" is not a string");
  if (const auto* message = members.if_contains("message"); message && !message->is_null()) {
    if (!message->is_string()) return Error("\"error\".\"message\" is not a string");
    parsed.message = std::string(message->as_string());
  }
  if (const auto* code = members.if_contains("code"); code && !code->is_null()) {
    // The conversion checks the range, so 40000 is an error instead of wrapping to a negative
    // code.
    const auto number = code->to_number<std::int16_t>(ec);
    if (ec) return Error("\"error\".\"code\" is not a 16-bit whole number");
    parsed.code = number;
  }
  return parsed;
}

// Scheme and host of an absolute URL; none for anything else.
std::optional<std::string> origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  return fmt::format("{}://{}", std::string_view(parsed->scheme()), std::string_view(parsed->encoded_host_and_port()));
}

}  // namespace

boost::asio::awaitable<Expected<Agent::routerAnswer>> Agent::routerConnect(const std::string& token) {
  setState(kDiscovering, "", "");
  if (auto identified = co_await identifyDevice(); !identified) co_return identified.error();
  const fs::path cookiePath = fs::path(DataDir) / kCookieFile;
  const std::string cookie = storedCookie(cookiePath);
  auto answered = co_await askRouter(token, cookie);
  if (!answered) {
    log().Errorf("Router connect error: {}", answered.error());
    co_return newAgtError(kCodeConnectionError, "");
  }
  // Only a 302 can succeed; even a 200 goes to routerRefusal and becomes an error.
  if (answered->status == 302) co_return redirection(*answered, cookie, cookiePath);
  co_return routerRefusal(*answered);
}

// Fills management_ only when both values are known, so a failure leaves the earlier identity
// whole. Either failure carries the code that makes connect give up instead of retrying.
boost::asio::awaitable<Expected<void>> Agent::identifyDevice() {
  auto serialNo = co_await getSerialNo(*ctlr_, DataDir);
  if (!serialNo) {
    log().Errorf("{}", serialNo.error());
    co_return newAgtError(kCodeInvalidConfiguration, "Error while fetching serialNo");
  }
  auto mac = co_await getMAC(*ctlr_);
  if (!mac) {
    log().Errorf("{}", mac.error());
    co_return newAgtError(kCodeInvalidConfiguration, "Error while fetching mac");
  }
  // A device without a MAC is named by its serial number in both places. This has to precede the
  // move of serialNo below.
  if (mac->empty()) *mac = *serialNo;
  management_.serialNo = std::move(*serialNo);
  management_.mac = std::move(*mac);
  co_return Expected<void>();
}

boost::asio::awaitable<Expected<http::Response>> Agent::askRouter(const std::string& token, const std::string& cookie) {
  std::string url = fmt::format("{}/qzs-onboarding/device?&type={}&serialNo={}&mac={}&mode={}&deployment={}",
                                config_->GetManagementURL(), management_.eType, management_.serialNo, management_.mac,
                                ctlr_->Mode(), system_->GetDeployment());
  // The token is a credential: it travels in the request but never reaches
  // the log, and the request's own errors show the URL redacted.
  std::string loggedURL = url;
  // The pair is added only when both parts exist. With the id "42" and the token "abc", the
  // request ends in "&vantrelId=42:abc" while the logged text ends in "&vantrelId=42".
  if (const std::string vantrelId = config_->GetVantrelID(); !vantrelId.empty() && !token.empty()) {
    loggedURL = url + "&vantrelId=" + vantrelId;
    url = loggedURL + ":" + token;
  }
  log().Infof("Connecting to router: {}", http::RedactURL(loggedURL));
  log().Infof("User-agent header: {}", management_.userAgentHeader);

  http::Request request{"GET", url, {}, {}};
  if (!cookie.empty()) request.headers.push_back({"Cookie", cookie});
  request.headers.push_back({"User-Agent", management_.userAgentHeader});
  http::RequestOptions options;
  options.timeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.discoveryLimit);
  // A larger body comes back marked as discarded, which parseRouterError checks.
  options.maxBodySize = kDiscoveryBodyLimit;
  // Every answer but a redirect or an error payload is told by its status.
  options.successBodyNeeded = false;
  // Without its own TLS settings the client would fall back to the system's
  // roots, which must not stand in for the pinned ones.
  if (!tlsConfig_) co_return Error("tls: no trusted roots could be set up");
  // The temporary client lives until the awaited request has finished, since both are in one full
  // expression.
  co_return co_await http::Client(tlsConfig_).Do(ctx_, std::move(request), options);
}

Expected<Agent::routerAnswer> Agent::redirection(const http::Response& response, const std::string& cookie,
                                                 const std::filesystem::path& cookiePath) {
  // A missing header becomes an empty text, so the check below covers absent and empty values
  // alike.
  std::string newCookie(response.Header("Set-Cookie").value_or(""));
  // Keeps only the name and value: "id=5; Path=/; Secure" becomes "id=5". serverConnect puts this
  // text into its URL, where the attributes would not belong.
  if (const auto end = newCookie.find(';'); end != std::string::npos) newCookie.resize(end);
  const std::string location(response.Header("Location").value_or(""));
  log().WithField("serverUrl", location).Debugf("Got {} from router", 302);
  if (newCookie.empty() || location.empty()) {
    log().Errorf("Router did not send cookie or server location");
    return newAgtError(kCodeInternalError, "Invalid cookie or server location");
  }
  // Written only when it changed, which spares the storage. The result is ignored because this
  // session uses the copy in memory; after a failed write the next discovery just sends what the
  // file held before.
  if (newCookie != cookie) (void)WriteFileAtomically(cookiePath.string(), newCookie, 0644);
  setState(kConnecting, "", "");
  return routerAnswer{newCookie, location};
}

// Maps each status to the code that connect and discoveryWait act on.
Error Agent::routerRefusal(const http::Response& response) {
  log().Infof("Received HTTP code from router: {} with msg {}", response.status, response.body);
  switch (response.status) {
    case 301:
      // Only the origin is taken over, as askRouter adds its own path. Without an absolute
      // Location the configured URL stays.
      if (auto moved = origin(response.Header("Location").value_or(""))) config_->SetManagementURL(*moved);
      return newAgtError(kCodeMoved, "");
    case 429: return newAgtError(kCodeTooManyRequests, "");
    case 500:
    case 503: {
      log().Errorf("HTTP Error body: {}", response.body);
      auto payload = parseRouterError(response);
      if (!payload) {
        log().Errorf("could not parse rtr error payload: {}", payload.error());
        return newAgtError(kCodeInternalError, payload.error().Message());
      }
      // The service's own code is passed on unchanged, so connect and discoveryWait compare it
      // with the same constants as the agent's codes.
      return newAgtError(payload->code, payload->message);
    }
    // The status text becomes the published failure, for example "404 Not Found".
    default: return newAgtError(kCodeConnectionError, statusLine(response.status));
  }
}

}  // namespace dravik::agent

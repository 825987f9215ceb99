/*
 * Named constructors for scripted answers, filling the structs in field order. Redirect and
 * ErrorPayload go through Reply, so both are ordinary HTTP replies.
 */
#include "sim/mgmt_discovery.hpp"

#include "common/json_text.hpp"

namespace dravik::sim {

DiscoveryAnswer DiscoveryAnswer::Reply(unsigned status, Headers headers, std::string body) {
  return {Kind::reply, status, std::move(headers), std::move(body)};
}

DiscoveryAnswer DiscoveryAnswer::Redirect(const std::string& cookie, std::string location) {
  return Reply(302, {{"Set-Cookie", cookie + "; Path=/"}, {"Location", std::move(location)}});
}

DiscoveryAnswer DiscoveryAnswer::ErrorPayload(unsigned status, std::int64_t code, const std::string& message,
                                              const std::string& level) {
  // The literals put no quotes around the level and message values, as AppendJsonString adds them.
  // The final }} closes the error object and the outer one.
  std::string body = R"({"error":{"level":)";
  AppendJsonString(body, level);
  body += R"(,"message":)";
  AppendJsonString(body, message);
  body += R"(,"code":)";
  body += std::to_string(code);
  body += "}}";
  return Reply(status, {{"Content-Type", "application/json"}}, std::move(body));
}

// The status stays 0, as the bytes are the whole answer.
DiscoveryAnswer DiscoveryAnswer::Raw(std::string bytes) { return {Kind::raw, 0, {}, std::move(bytes)}; }

DiscoveryAnswer DiscoveryAnswer::Hang() { return {Kind::hang, 0, {}, {}}; }

HandshakeRefusal HandshakeRefusal::Raw(std::string bytes) { return {0, std::move(bytes), true}; }

}  // namespace dravik::sim

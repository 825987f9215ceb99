// Answers of the simulated onboarding service and of the WebSocket upgrade,
// as tests script them.
#pragma once

#include <cstdint>
#include <string>

#include "sim/mgmt_session.hpp"

namespace dravik::sim {

inline constexpr std::string_view kDiscoveryPath = "/qzs-onboarding/device";
inline constexpr std::string_view kWebSocketPath = "/ws";
// Files put here are taken (200) and counted, as a file store behind the
// upload URLs the server hands out would take them.
inline constexpr std::string_view kFileStorePath = "/files/";

struct DiscoveryAnswer {
  enum class Kind : std::uint8_t {
    reply,  // status, headers and body as an HTTP answer
    raw,    // `body` written as it is, then the connection closed
    hang,   // no answer; the connection stays open until the client goes
  };
  Kind kind = Kind::reply;
  unsigned status = 302;
  Headers headers;  // sent as given; Content-Length is added
  std::string body;

  static DiscoveryAnswer Reply(unsigned status, Headers headers = {}, std::string body = {});
  // 302 with "Set-Cookie: <cookie>; Path=/" and the location.
  static DiscoveryAnswer Redirect(const std::string& cookie, std::string location);
  // The onboarding service's error payload
  // {"error":{"level":..,"message":..,"code":N}} as JSON.
  static DiscoveryAnswer ErrorPayload(unsigned status, std::int64_t code, const std::string& message,
                                      const std::string& level = "error");
  static DiscoveryAnswer Raw(std::string bytes);
  static DiscoveryAnswer Hang();
};

// An upgrade request answered with `status` and `body` instead of 101, or,
// made by Raw(), with bytes of the test's own: a server that answers the
// upgrade wrongly.
struct HandshakeRefusal {
  unsigned status = 503;
  std::string body;
  bool raw = false;  // `body` is the whole answer, written as it is

  // `bytes` written in place of an answer, then the connection closed: a 101
  // with a wrong Sec-WebSocket-Accept, a body without a length, and the like.
  static HandshakeRefusal Raw(std::string bytes);
};

}  // namespace dravik::sim

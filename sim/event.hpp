// The controller's four event streams and the text of one event on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::sim {

enum class Stream : std::uint8_t { statusChanges, topology, pingStatus, iperfStatus };
inline constexpr std::size_t kStreamCount = 4;
inline constexpr std::array<Stream, kStreamCount> kStreams{Stream::statusChanges, Stream::topology, Stream::pingStatus,
                                                           Stream::iperfStatus};

// "/api/stream/statusChanges", "/api/stream/topology", "/local/stream/pingStatus", "/local/stream/iperfStatus".
std::string_view StreamPath(Stream stream);
std::optional<Stream> StreamForPath(std::string_view path);

// Lines written on one stream: an "event:" line, a "data:" line and the blank
// line that ends the event, or any raw text a test scripts.
struct Event {
  Stream stream;
  std::string text;
};

Event MakeEvent(Stream stream, std::string_view id, std::string_view data);

}  // namespace dravik::sim

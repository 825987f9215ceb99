/*
 * Ties each stream to its URL path in both directions and frames an event as server-sent events
 * text.
 */
#include "sim/event.hpp"

namespace dravik::sim {

std::string_view StreamPath(Stream stream) {
  switch (stream) {
    case Stream::statusChanges: return "/api/stream/statusChanges";
    case Stream::topology: return "/api/stream/topology";
    case Stream::pingStatus: return "/local/stream/pingStatus";
    case Stream::iperfStatus: return "/local/stream/iperfStatus";
  }
  return {};
}

std::optional<Stream> StreamForPath(std::string_view path) {
  // Searches through StreamPath, so a path is written in one place only.
  for (Stream stream : kStreams)
    if (StreamPath(stream) == path) return stream;
  return std::nullopt;
}

Event MakeEvent(Stream stream, std::string_view id, std::string_view data) {
  std::string text;
  // The fixed parts take 16 characters: 7 for "event: ", 7 for the line break with "data: ", and 2
  // for the ending.
  text.reserve(id.size() + data.size() + 16);
  text.append("event: ").append(id).append("\ndata: ").append(data).append("\n\n");
  return {stream, std::move(text)};
}

}  // namespace dravik::sim

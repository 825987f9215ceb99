// Sniffing the type of an upload: the type is one of the sniffing table's,
// only the first kSniffLength bytes count, and short content sniffs as if
// padded with zero bytes.
#include <algorithm>
#include <array>
#include <string>

#include "fuzz/check.hpp"
#include "utils/orbistra/content_type.hpp"

namespace {

// Every type the sniffing table and the structural checks can name.
constexpr std::array<std::string_view, 22> kTypes = {"text/html",       "text/xml",
                                                     "application/pdf", "application/postscript",
                                                     "text/plain",      "image/x-icon",
                                                     "image/bmp",       "image/gif",
                                                     "image/webp",      "image/png",
                                                     "image/jpeg",      "audio/aiff",
                                                     "audio/mpeg",      "application/ogg",
                                                     "audio/midi",      "video/avi",
                                                     "audio/wave",      "video/mp4",
                                                     "video/webm",      "application/x-gzip",
                                                     "application/zip", "application/x-rar-compressed"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::Require;
  using dravik::orbistra::kSniffLength;
  using dravik::orbistra::SniffContentType;
  const std::string head(dravik::fuzz::AsText(data, size));
  const std::string_view type = SniffContentType(head);
  Require(type == "application/octet-stream" || std::ranges::find(kTypes, type) != kTypes.end(),
          "a sniffed type is one of the sniffing table's");
  if (head.size() > kSniffLength) {
    Require(SniffContentType(std::string_view(head).substr(0, kSniffLength)) == type,
            "bytes past the sniffed block do not count");
  } else {
    std::string padded = head;
    padded.resize(kSniffLength, '\0');
    Require(SniffContentType(padded) == type, "short content sniffs as if padded with zero bytes");
  }
  return 0;
}

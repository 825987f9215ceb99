#include "utils/orbistra/content_type.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "utils/orbistra/media_signatures.hpp"

namespace dravik::orbistra {
namespace {

using namespace std::string_view_literals;
using Bytes = std::span<const unsigned char>;

// Bytes that may come before a row's pattern without breaking the match.
enum class Leading { kNone, kWhitespace };

// What must follow a row's pattern.
enum class Ending { kAnything, kTagTerminator };

// A content byte matches a pattern byte when it equals it after the AND with
// the mask byte: 0xDF folds ASCII letter case, 0x00 lets any byte through.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  Leading leading;
  std::string_view type;
  Ending ending = Ending::kAnything;
};

constexpr auto kNone = Leading::kNone;
constexpr auto kWhitespace = Leading::kWhitespace;
constexpr auto kTagTerminated = Ending::kTagTerminator;

// Markup and documents that may run scripts when rendered; matched first so that
// a small HTML file is not taken for plain text or binary data.
constexpr Signature kScriptable[] = {
    {"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv, kWhitespace, "text/html",
     kTagTerminated},
    {"<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<H1"sv, "\xFF\xDF\xFF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<DIV"sv, "\xFF\xDF\xDF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<A"sv, "\xFF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<B"sv, "\xFF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<BR"sv, "\xFF\xDF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<P"sv, "\xFF\xDF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<!--"sv, "\xFF\xFF\xFF\xFF"sv, kWhitespace, "text/html", kTagTerminated},
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, kWhitespace, "text/xml"},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, kNone, "application/pdf"},
};

constexpr Signature kNonScriptable[] = {
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, kNone, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, kNone, "text/plain"},  // UTF-16BE byte order mark
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, kNone, "text/plain"},  // UTF-16LE byte order mark
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kNone, "text/plain"},  // UTF-8 byte order mark
};

constexpr Signature kImages[] = {
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, kNone, "image/x-icon"},  // icon
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, kNone, "image/x-icon"},  // cursor
    {"BM"sv, "\xFF\xFF"sv, kNone, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, kNone, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, kNone, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, kNone, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, kNone, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, kNone, "image/jpeg"},
};

// MP4, WebM and MP3 without a tag have no fixed pattern; media_signatures.hpp
// reads their structure.
constexpr Signature kAudioVideo[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, kNone, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, kNone, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, kNone, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, kNone, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, kNone, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, kNone, "audio/wave"},
};

constexpr Signature kArchives[] = {
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, kNone, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, kNone, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, kNone, "application/x-rar-compressed"},
};

constexpr unsigned char byteOf(char c) { return static_cast<unsigned char>(c); }

// A hex escape runs on through every hex digit that follows it, so a slip in a
// pattern shows as a pattern longer or shorter than its mask, or as pattern
// bits the mask clears (a row that could never match).
consteval bool wellFormed(std::span<const Signature> table) {
  return std::ranges::all_of(table, [](const Signature& row) {
    if (row.pattern.empty() || row.pattern.size() != row.mask.size()) return false;
    for (std::size_t i = 0; i < row.pattern.size(); ++i) {
      if ((byteOf(row.pattern[i]) & byteOf(row.mask[i])) != byteOf(row.pattern[i])) return false;
    }
    return true;
  });
}
static_assert(wellFormed(kScriptable) && wellFormed(kNonScriptable) && wellFormed(kImages) && wellFormed(kAudioVideo) &&
              wellFormed(kArchives));

constexpr std::string_view kTextPlain = "text/plain";
constexpr std::string_view kOctetStream = "application/octet-stream";

bool isWhitespace(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

bool isTagTerminator(unsigned char b) { return b == 0x20 || b == 0x3E; }

// Control bytes that do not occur in text; tab, line feed, form feed, carriage
// return and escape do.
bool isBinaryDataByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool matches(Bytes header, const Signature& row) {
  std::size_t s = 0;
  if (row.leading == Leading::kWhitespace) {
    while (s < header.size() && isWhitespace(header[s])) ++s;
  }
  // Leading bytes can push a pattern past the block, where nothing is known.
  if (header.size() - s < row.pattern.size()) return false;
  for (std::size_t p = 0; p < row.pattern.size(); ++p, ++s) {
    if ((header[s] & byteOf(row.mask[p])) != byteOf(row.pattern[p])) return false;
  }
  return row.ending == Ending::kAnything || (s < header.size() && isTagTerminator(header[s]));
}

std::optional<std::string_view> firstMatch(Bytes header, std::span<const Signature> table) {
  const auto row = std::ranges::find_if(table, [header](const Signature& r) { return matches(header, r); });
  if (row == table.end()) return std::nullopt;
  return row->type;
}

std::optional<std::string_view> audioOrVideo(Bytes header) {
  if (auto type = firstMatch(header, kAudioVideo)) return type;
  if (matchesMp4Signature(header)) return "video/mp4";
  if (matchesWebmSignature(header)) return "video/webm";
  if (matchesMp3WithoutId3Signature(header)) return "audio/mpeg";
  return std::nullopt;
}

}  // namespace

std::string_view SniffContentType(std::string_view head) {
  std::array<unsigned char, kSniffLength> block{};
  const std::string_view taken = head.substr(0, kSniffLength);
  std::ranges::transform(taken, block.begin(), byteOf);
  const Bytes header(block);

  if (auto type = firstMatch(header, kScriptable)) return *type;
  if (auto type = firstMatch(header, kNonScriptable)) return *type;
  if (auto type = firstMatch(header, kImages)) return *type;
  if (auto type = audioOrVideo(header)) return *type;
  if (auto type = firstMatch(header, kArchives)) return *type;
  return std::ranges::any_of(header, isBinaryDataByte) ? kOctetStream : kTextPlain;
}

}  // namespace dravik::orbistra

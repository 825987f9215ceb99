#include "utils/orbistra/media_signatures.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace dravik::orbistra {
namespace {

using namespace std::string_view_literals;
using Bytes = std::span<const unsigned char>;

bool bytesAt(Bytes sequence, std::size_t at, std::string_view pattern) {
  if (at > sequence.size() || sequence.size() - at < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (sequence[at + i] != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

std::uint32_t bigEndian32(Bytes sequence, std::size_t at) {
  return std::uint32_t{sequence[at]} << 24 | std::uint32_t{sequence[at + 1]} << 16 |
         std::uint32_t{sequence[at + 2]} << 8 | std::uint32_t{sequence[at + 3]};
}

constexpr std::string_view kFileTypeBox = "ftyp";
constexpr std::string_view kMp4Brand = "mp4";
// The box's size and type, its major brand and the brand's version come
// before the list of compatible brands.
constexpr std::size_t kCompatibleBrandsStart = 16;
constexpr std::size_t kBrandLength = 4;

constexpr std::string_view kEbmlMagic = "\x1A\x45\xDF\xA3"sv;
constexpr std::string_view kDocTypeId = "\x42\x82"sv;
constexpr std::string_view kWebmDocType = "webm";
// The doc type is one of the first elements of the EBML header; a doc type
// element starting later is not looked for.
constexpr std::size_t kDocTypeSearchEnd = 38;
constexpr std::size_t kMaxVintLength = 8;

// Values of the MPEG audio frame header's fields.
constexpr unsigned kReservedVersion = 1;
constexpr unsigned kMpeg1 = 3;
constexpr unsigned kLayer3 = 1;
constexpr unsigned kBadBitRate = 15;
constexpr unsigned kReservedSampleRate = 3;
constexpr std::size_t kHeaderLength = 4;

// Layer III bit rates by index; index 0 is a free rate, which gives no length.
constexpr std::uint32_t kMpeg1BitRates[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                            112000, 128000, 160000, 192000, 224000, 256000, 320000};
constexpr std::uint32_t kMpeg2BitRates[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                            64000, 80000, 96000, 112000, 128000, 144000, 160000};
// Sample rates by version (MPEG-2.5, reserved, MPEG-2, MPEG-1) and index.
constexpr std::uint32_t kSampleRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// The number of bytes an EBML variable-length integer takes, told by the
// leading zero bits of its first byte.
std::size_t vintLength(unsigned char first) {
  std::size_t length = 1;
  for (unsigned mask = 0x80; length < kMaxVintLength && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// Whether `pattern` stands at `at` once any zero bytes there are skipped.
bool matchesPadded(Bytes sequence, std::size_t at, std::string_view pattern) {
  while (at < sequence.size() && sequence[at] == 0) ++at;
  return bytesAt(sequence, at, pattern);
}

struct Mp3Header {
  unsigned version;
  unsigned bitRateIndex;
  unsigned sampleRateIndex;
  bool padded;
};

std::optional<Mp3Header> mp3HeaderAt(Bytes sequence, std::size_t at) {
  if (at > sequence.size() || sequence.size() - at < kHeaderLength) return std::nullopt;
  const unsigned second = sequence[at + 1];
  const unsigned third = sequence[at + 2];
  if (sequence[at] != 0xFF || (second & 0xE0) != 0xE0) return std::nullopt;
  const Mp3Header header{
      .version = (second >> 3) & 0x03,
      .bitRateIndex = third >> 4,
      .sampleRateIndex = (third >> 2) & 0x03,
      .padded = (third & 0x02) != 0,
  };
  const unsigned layer = (second >> 1) & 0x03;
  if (header.version == kReservedVersion || layer != kLayer3 || header.bitRateIndex == kBadBitRate ||
      header.sampleRateIndex == kReservedSampleRate) {
    return std::nullopt;
  }
  return header;
}

// A Layer III frame holds 1152 samples in MPEG-1 and 576 in the later
// versions: samples / 8 * bit rate / sample rate bytes, and one byte more when
// padded.
std::size_t frameLength(const Mp3Header& header) {
  const bool mpeg1 = header.version == kMpeg1;
  const std::uint32_t bitRate = (mpeg1 ? kMpeg1BitRates : kMpeg2BitRates)[header.bitRateIndex];
  const std::uint32_t sampleRate = kSampleRates[header.version][header.sampleRateIndex];
  const std::uint32_t scale = mpeg1 ? 144 : 72;
  return scale * bitRate / sampleRate + (header.padded ? 1 : 0);
}

}  // namespace

bool matchesMp4Signature(Bytes sequence) {
  if (sequence.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(sequence, 0);
  if (sequence.size() < boxSize || boxSize % kBrandLength != 0) return false;
  if (!bytesAt(sequence, 4, kFileTypeBox)) return false;
  if (bytesAt(sequence, 8, kMp4Brand)) return true;
  for (std::size_t at = kCompatibleBrandsStart; at < boxSize; at += kBrandLength) {
    if (bytesAt(sequence, at, kMp4Brand)) return true;
  }
  return false;
}

bool matchesWebmSignature(Bytes sequence) {
  const std::size_t length = sequence.size();
  if (!bytesAt(sequence, 0, kEbmlMagic)) return false;
  for (std::size_t at = kEbmlMagic.size(); at < length && at < kDocTypeSearchEnd; ++at) {
    if (!bytesAt(sequence, at, kDocTypeId)) continue;
    at += kDocTypeId.size();
    if (at >= length) return false;
    at += vintLength(sequence[at]);  // the doc type's size
    if (at + kWebmDocType.size() >= length) return false;
    if (matchesPadded(sequence, at, kWebmDocType)) return true;
  }
  return false;
}

bool matchesMp3WithoutId3Signature(Bytes sequence) {
  const auto first = mp3HeaderAt(sequence, 0);
  if (!first) return false;
  const std::size_t next = frameLength(*first);
  return next >= kHeaderLength && mp3HeaderAt(sequence, next).has_value();
}

}  // namespace dravik::orbistra

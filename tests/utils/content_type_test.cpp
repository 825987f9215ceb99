/*
 * Runs tables of named byte samples through one parameterised test of SniffContentType, which
 * derives a MIME type from the first kSniffLength bytes of its input. Two helpers build the harder
 * samples: filled makes a whole block of text, where text/plain shows that no signature matched,
 * and with places bytes at an exact offset. A sample shorter than a block counts as binary unless
 * a signature claims it, so application/octet-stream there also means that nothing matched. Each
 * table has its own instantiation, which keeps failures grouped by subject.
 */
#include "utils/orbistra/content_type.hpp"

#include <algorithm>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace dravik::orbistra {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* what;
  // A plain literal converts to std::string only up to its first zero byte, so samples that
  // contain \0 need the s suffix. Without it the icon sample would be empty.
  std::string content;
  std::string_view type;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SniffCase. It prints the case name in place of a byte dump of the struct.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.what; }

// `start` filled up with `filler` to `size` bytes: without a binary byte in
// the block, content that no signature claims is plain text.
std::string filled(std::string start, std::size_t size = kSniffLength, char filler = ' ') {
  // Taking the larger size leaves a start longer than the block whole. The cases that run past the
  // block depend on this: kSniffLength - 4 spaces and a five-byte declaration stay kSniffLength +
  // 1 bytes long.
  start.resize(std::max(size, start.size()), filler);
  return start;
}

// `content` with `bytes` written over it at `at`, grown with zero bytes where
// needed.
std::string with(std::string content, std::size_t at, std::string_view bytes) {
  // std::string::replace throws when the offset lies past the end, so the string grows first.
  // Seven bytes written at 37 into the four bytes of kEbml give 44 bytes, with zeros at 4 to 36.
  if (content.size() < at + bytes.size()) content.resize(at + bytes.size(), '\0');
  // As many bytes go out as come in, so the length stays the same and a full block remains full
  // when one control byte is put into it.
  content.replace(at, bytes.size(), bytes);
  return content;
}

class SniffContentTypeTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffContentTypeTest, NamesTheTypeOfTheFirstBytes) {
  EXPECT_EQ(SniffContentType(GetParam().content), GetParam().type);
}

// Short files: the zero padding would make them binary, so these only pass
// because the markup is recognised first.
const SniffCase kScriptable[] = {
    {"doctype", " \t\n\x0C\r<!DoCtYpE hTmL>", "text/html"},
    {"html", "<hTmL>", "text/html"},
    {"head", "\n<HEAD ", "text/html"},
    {"script", "  <script>", "text/html"},
    {"iframe", "\t<IfRaMe src=x>", "text/html"},
    {"h1", "<h1>", "text/html"},
    {"div", "\r\n<Div>", "text/html"},
    {"font", "<FONT face=x>", "text/html"},
    {"table", " <table>", "text/html"},
    {"a", "<A href=x>", "text/html"},
    {"style", "<Style>", "text/html"},
    {"title", "\n\n<tItLe>", "text/html"},
    {"b", "<b>", "text/html"},
    {"body", " <BoDy class=x>", "text/html"},
    {"br", "<bR>", "text/html"},
    {"p", "\x0C<p>", "text/html"},
    {"comment", "  <!-- note -->", "text/html"},
    {"xml after whitespace", "\n <?xml version=\"1.0\"?>", "text/xml"},
    {"pdf", "%PDF-1.7\n", "application/pdf"},
};
INSTANTIATE_TEST_SUITE_P(Scriptable, SniffContentTypeTest, testing::ValuesIn(kScriptable));

// In the rows with a byte order mark, the mark has to decide: these samples are short, and their
// zero padding would otherwise make them binary. The last row shows that the mark also wins over
// markup behind it.
const SniffCase kNonScriptable[] = {
    {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
    {"UTF-16BE byte order mark", "\xFE\xFF\0h\0i"s, "text/plain"},
    {"UTF-16LE byte order mark", "\xFF\xFEh\0i\0"s, "text/plain"},
    {"UTF-8 byte order mark", "\xEF\xBB\xBFhi", "text/plain"},
    {"markup after a byte order mark", "\xEF\xBB\xBF<html>", "text/plain"},
};
INSTANTIATE_TEST_SUITE_P(NonScriptable, SniffContentTypeTest, testing::ValuesIn(kNonScriptable));

// RIFF opens WebP, AVI and WAVE content alike, so the form name at offset 8, after the four size
// bytes, has to tell them apart.
const SniffCase kImages[] = {
    {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
    {"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
    {"bmp", "BM\x36\x0C\0\0"s, "image/bmp"},
    {"gif87a", "GIF87a\x01\0"s, "image/gif"},
    {"gif89a", "GIF89a\x01\0"s, "image/gif"},
    {"webp, any chunk size", "RIFF\x7F\x3A\x01\0WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
};
INSTANTIATE_TEST_SUITE_P(Image, SniffContentTypeTest, testing::ValuesIn(kImages));

// MPEG audio frame headers: sync, version, Layer III, no CRC; bit rate index,
// sample rate index, padding.
constexpr std::string_view kMpeg1At128k44100 = "\xFF\xFB\x90\x00";        // frames of 417 bytes
// An MPEG-1 Layer III frame takes 144 * bit rate / sample rate bytes, rounded down, plus the
// padding byte. 144 * 128000 / 44100 is about 417.96, so 417, and 418 here because 0x92 sets the
// padding bit that 0x90 leaves clear.
constexpr std::string_view kMpeg1At128k44100Padded = "\xFF\xFB\x92\x00";  // 418 bytes
// MPEG-2 uses 72 in place of 144, and the same 0x90 now means 80 kbit/s: 72 * 80000 / 22050 is
// about 261.2, so 261.
constexpr std::string_view kMpeg2At80k22050 = "\xFF\xF3\x90\x00";         // 261 bytes
// 72 * 32000 / 11025 is about 208.98. Rounding to the nearest number instead of down would look
// for the second frame one byte too late.
constexpr std::string_view kMpeg25At32k11025 = "\xFF\xE3\x40\x00";        // 208 bytes
// 144 * 320000 / 32000 is exactly 1440, which puts the second header past the block.
constexpr std::string_view kMpeg1At320k32000 = "\xFF\xFB\xE8\x00";        // 1440 bytes
constexpr std::string_view kMpeg1Layer2At128k44100 = "\xFF\xFD\x90\x00";  // Layer II
// The version bits of 0xEB are 01, which stands for no MPEG version.
constexpr std::string_view kReservedVersion = "\xFF\xEB\x90\x00";
// Bit rate index 0 gives no rate, so no frame length follows from this header.
constexpr std::string_view kMpeg1FreeRate = "\xFF\xFB\x00\x00";

// Puts the header at offset 0 and again at frameLength, with zero bytes between. Those zeros make
// the sample binary when the frames are not accepted. A frameLength of 0 writes the header over
// itself and leaves just one.
std::string twoFrames(std::string_view header, std::size_t frameLength) {
  return with(std::string(header), frameLength, header);
}

// Has to stay above the tables that use it: they read it while being initialised, and objects in
// one source file are initialised in the order of their definitions.
const std::string kEbml = "\x1A\x45\xDF\xA3"s;

// Some literals are split because a hex escape swallows every hex digit after it, such as the f of
// ftyp after \x18. In the compatible brand row the box size 0x20 is 32 and the brands start at
// offset 16, so mp41 fills bytes 28 to 31. The WebM sizes 0x84 and 0x40 0x04 both encode 4, while
// 0x88 encodes 8: four zero bytes and the name.
const SniffCase kAudioVideo[] = {
    {"aiff",
     "FORM\0\0\x10\x2E"
     "AIFFCOMM"s,
     "audio/aiff"},
    {"mp3 with a tag", "ID3\x04\0\0"s, "audio/mpeg"},
    {"ogg", "OggS\0\x02"s, "application/ogg"},
    {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
    {"avi",
     "RIFF\x10\0\0\0"
     "AVI LIST"s,
     "video/avi"},
    {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
    {"mp4 major brand",
     "\0\0\0\x18"
     "ftypmp42\0\0\0\0mp42isom"s,
     "video/mp4"},
    {"mp4 compatible brand",
     "\0\0\0\x20"
     "ftypisom\0\0\x02\0isomiso2avc1mp41"s,
     "video/mp4"},
    {"webm", kEbml + "\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08\x42\x82\x84webm"s,
     "video/webm"},
    {"webm doc type with a two-byte size", kEbml + "\xA3\x42\x82\x40\x04webm"s, "video/webm"},
    {"webm doc type after zero bytes", kEbml + "\xA3\x42\x82\x88\0\0\0\0webm"s, "video/webm"},
    {"webm doc type at the last searched offset", with(kEbml, 37, "\x42\x82\x84webm"), "video/webm"},
    {"mp3 frames, MPEG-1", twoFrames(kMpeg1At128k44100, 417), "audio/mpeg"},
    {"mp3 frames, MPEG-1 padded", twoFrames(kMpeg1At128k44100Padded, 418), "audio/mpeg"},
    {"mp3 frames, MPEG-2", twoFrames(kMpeg2At80k22050, 261), "audio/mpeg"},
    {"mp3 frames, MPEG-2.5", twoFrames(kMpeg25At32k11025, 208), "audio/mpeg"},
};
INSTANTIATE_TEST_SUITE_P(AudioVideo, SniffContentTypeTest, testing::ValuesIn(kAudioVideo));

const SniffCase kArchives[] = {
    {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
    {"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
};
INSTANTIATE_TEST_SUITE_P(Archive, SniffContentTypeTest, testing::ValuesIn(kArchives));

// The control bytes sit right beside the permitted ones: 0x08 below tab, 0x0B between line feed
// and form feed, 0x0E above carriage return, 0x1A and 0x1C around escape. One of them makes the
// block binary, even in its last position, and so does the single zero that pads kSniffLength - 1
// bytes of text.
const SniffCase kTextOrBinary[] = {
    {"short text, padded with zero bytes", "hello\n", "application/octet-stream"},
    {"a block of text", filled("hello\n", kSniffLength, 'x'), "text/plain"},
    {"text one byte short of a block", filled("hello\n", kSniffLength - 1, 'x'), "application/octet-stream"},
    {"text with tab, line breaks, form feed and escape", filled("a\tb\r\nc\x0C\x1B[0m"), "text/plain"},
    {"text with bytes above ASCII", filled("gr\xC3\xBC\xC3\x9F \x7F\xFF"), "text/plain"},
    {"backspace", with(filled(""), 100, "\x08"), "application/octet-stream"},
    {"vertical tab", with(filled(""), 100, "\x0B"), "application/octet-stream"},
    {"shift out", with(filled(""), 100, "\x0E"), "application/octet-stream"},
    {"substitute", with(filled(""), 100, "\x1A"), "application/octet-stream"},
    {"file separator", with(filled(""), 100, "\x1C"), "application/octet-stream"},
    {"unit separator", with(filled(""), kSniffLength - 1, "\x1F"), "application/octet-stream"},
    {"empty", "", "application/octet-stream"},
};
INSTANTIATE_TEST_SUITE_P(TextOrBinary, SniffContentTypeTest, testing::ValuesIn(kTextOrBinary));

// Content that comes close to a signature; filled up with text where the
// fallback to plain text shows that nothing matched.
const SniffCase kNearMisses[] = {
    {"tag without a terminating byte", filled("<htmlx"), "text/plain"},
    {"tag ended by a byte other than space or >", filled("<p\n"), "text/plain"},
    {"heading other than h1", filled("<h2>"), "text/plain"},
    {"doctype without its space", filled("<!DOCTYPEhtml>"), "text/plain"},
    {"letter bytes differing beyond case", filled("<\xC8TML>"), "text/plain"},
    {"xml declaration in capitals", filled("<?XML version"), "text/plain"},
    {"pdf after whitespace", filled(" %PDF-1.7"), "text/plain"},
    {"postscript after whitespace", filled("\n%!PS-Adobe-3.0"), "text/plain"},
    {"gif cut short", "GIF89", "application/octet-stream"},
    {"gif of an unknown version", filled("GIF88a"), "text/plain"},
    {"png cut short", "\x89PNG\r\n", "application/octet-stream"},
    {"riff of another form", "RIFF\x24\0\0\0WEBPXX"s, "application/octet-stream"},
    {"aiff-c",
     "FORM\0\0\x10\x2E"
     "AIFC"s,
     "application/octet-stream"},
    {"ogg without the zero byte", filled("OggS "), "text/plain"},
    {"midi with another header length", "MThd\0\0\0\x07"s, "application/octet-stream"},
    {"gzip cut short", "\x1F\x8B", "application/octet-stream"},
    {"gzip of another method", "\x1F\x8B\x07\0"s, "application/octet-stream"},
    {"zip cut short", "PK\x03", "application/octet-stream"},
    {"rar with a space", "Rar \x1A\x07\0"s, "application/octet-stream"},
    {"mp4 box size not a multiple of four",
     "\0\0\0\x19"
     "ftypmp42\0\0\0\0mp42i"s,
     "application/octet-stream"},
    {"mp4 brand only after the box",
     "\0\0\0\x1C"
     "ftypisom\0\0\x02\0isomiso2avc1mp41"s,
     "application/octet-stream"},
    {"mp4 without an mp4 brand",
     "\0\0\0\x14"
     "ftyp3gp5\0\0\0\0"
     "3gp5"s,
     "application/octet-stream"},
    {"ftyp not the first box",
     "\0\0\0\x18"
     "moovmp42\0\0\0\0mp42isom"s,
     "application/octet-stream"},
    {"matroska", kEbml + "\xA3\x42\x82\x88matroska"s, "application/octet-stream"},
    {"webm doc type past the searched offsets", with(kEbml, 38, "\x42\x82\x84webm"), "application/octet-stream"},
    {"mp3 second frame a byte off", with(std::string(kMpeg1At128k44100), 418, kMpeg1At128k44100),
     "application/octet-stream"},
    {"mp3 single frame", std::string(kMpeg1At128k44100), "application/octet-stream"},
    {"mp3 layer II frames", twoFrames(kMpeg1Layer2At128k44100, 417), "application/octet-stream"},
    {"mp3 reserved version", twoFrames(kReservedVersion, 417), "application/octet-stream"},
    {"mp3 free bit rate", twoFrames(kMpeg1FreeRate, 0), "application/octet-stream"},
};
// Two of the rows above turn on one value. A box size of 0x1C is 28, so the brand list ends just
// before mp41 at offset 28. And 0xC8 is the letter H, 0x48, with its top bit set, a difference
// that ignoring case must not hide.
INSTANTIATE_TEST_SUITE_P(NearMiss, SniffContentTypeTest, testing::ValuesIn(kNearMisses));

// Only the first kSniffLength bytes count, whatever follows them.
const SniffCase kBeyondTheBlock[] = {
    {"binary byte after the block", filled("hello") + "\0\x01\x02"s, "text/plain"},
    {"text long after the block", filled("hello", 4096, 'x'), "text/plain"},
    {"signature after the block", filled("hello") + "\x1F\x8B\x08"s, "text/plain"},
    {"whitespace up to a declaration that ends the block", filled(std::string(kSniffLength - 5, ' ') + "<?xml"),
     "text/xml"},
    {"whitespace pushing a declaration past the block", filled(std::string(kSniffLength - 4, ' ') + "<?xml"),
     "text/plain"},
    {"tag whose terminating byte is past the block", std::string(kSniffLength - 5, ' ') + "<html>", "text/plain"},
    {"mp3 whose second frame is past the block", twoFrames(kMpeg1At320k32000, 1440), "application/octet-stream"},
    {"mp4 box longer than the block",
     with("\0\0\x04\0"
          "ftypisom\0\0\x02\0"s,
          1020, "mp41"),
     "application/octet-stream"},
};
// In the rows above, kSniffLength - 5 spaces let the five-byte declaration end on the last byte of
// the block, and one more space cuts it off. The MP4 box claims 0x400 = 1024 bytes, so the brand
// at 1020 is its last one.
INSTANTIATE_TEST_SUITE_P(BeyondTheBlock, SniffContentTypeTest, testing::ValuesIn(kBeyondTheBlock));

}  // namespace
}  // namespace dravik::orbistra

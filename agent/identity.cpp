/*
 * Settles which serial number and MAC address the device reports. The controller is asked first,
 * and only its "not implemented" error opens the other way: a UUID file for the serial number, an
 * empty text for the MAC. Both coroutines hand other controller errors back to the caller. The
 * text checks compare plain ASCII characters and lengths, so accepting a UUID says nothing about
 * its version or variant.
 */
#include "agent/identity.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "agent/log.hpp"
#include "common/atomic_file.hpp"
#include "common/qzerrors/not_implemented.hpp"
#include "common/trim_space.hpp"
#include "logging/logger.hpp"

namespace dravik::agent {
namespace {

// An operator-placed file is read only this far: anything longer is no UUID.
constexpr std::size_t kSerialNoFileLimit = 64 * 1024;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The file's content; a file that cannot be read counts as empty.
std::string readSerialNoFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string content(kSerialNoFileLimit + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // Reaching the end of a short file sets failbit but not badbit, so gcount() still tells how many
  // bytes arrived. A file that did not open yields 0.
  content.resize(in.bad() ? 0 : static_cast<std::size_t>(in.gcount()));
  return content;
}

Expected<std::string> newUUID() {
  try {
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

// The length picks the one form to test: 38 is 36 plus two braces, 45 is 36 plus the nine
// characters of "urn:uuid:". Surrounding white space must be trimmed first, as it changes the
// length.
bool IsUUIDText(std::string_view text) {
  switch (text.size()) {
    case 36: return isCanonicalUUID(text);
    case 38: return text.front() == '{' && text.back() == '}' && isCanonicalUUID(text.substr(1, 36));
    case 45: return equalsIgnoringCase(text.substr(0, 9), "urn:uuid:") && isCanonicalUUID(text.substr(9));
    case 32:
      for (char c : text)
        if (!isHex(c)) return false;
      return true;
    default: return false;
  }
}

Expected<std::string> NormalizeMAC(std::string_view text) {
  const auto invalid = [text] { return Errorf("address {}: invalid MAC address", text); };
  std::string octets;  // two digits per octet
  // The size is tested first, so reading text[2] here and text[4] below stays in range.
  if (text.size() >= 14 && (text[2] == ':' || text[2] == '-')) {
    // Two digits per octet, each octet but the last followed by the separator.
    if ((text.size() + 1) % 3 != 0) return invalid();
    // The length check above leaves a full digit pair at every step: 17 characters give (17 + 1) /
    // 3 = 6 octets. Mixed separators are refused, as each must equal the first.
    for (std::size_t i = 0; i < text.size(); i += 3) {
      if (!isHex(text[i]) || !isHex(text[i + 1])) return invalid();
      if (i + 2 < text.size() && text[i + 2] != text[2]) return invalid();
      octets += text.substr(i, 2);
    }
  } else if (text.size() >= 14 && text[4] == '.') {
    // Three groups take 14 characters, and 14 + 1 is a multiple of 5; they yield 12 digits, or 6
    // octets.
    if ((text.size() + 1) % 5 != 0) return invalid();
    for (std::size_t i = 0; i < text.size(); i += 5) {
      for (std::size_t j = i; j < i + 4; ++j)
        if (!isHex(text[j])) return invalid();
      if (i + 4 < text.size() && text[i + 4] != '.') return invalid();
      octets += text.substr(i, 4);
    }
  } else {
    return invalid();
  }
  const std::size_t count = octets.size() / 2;
  // Well-formed text can still have a wrong octet count: 14 characters with colons pass the checks
  // above but hold only 5.
  if (count != 6 && count != 8 && count != 20) return invalid();
  std::string mac;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) mac += ':';
    mac += fmt::format("{:02X}", hexValue(octets[2 * i]) * 16 + hexValue(octets[2 * i + 1]));
  }
  return mac;
}

boost::asio::awaitable<Expected<std::string>> getSerialNo(ctlrInterface& ctlr, const std::string& dataDir) {
  auto serialNo = co_await ctlr.GetSerialNo();
  if (serialNo) {
    // An empty answer is an error and does not lead to the file.
    if (serialNo->empty()) co_return Error("serialNo cannot be empty");
    co_return serialNo;
  }
  // Other controller errors end here, so a passing failure does not make the device take on a
  // file-based serial number.
  if (!qzerrors::IsNotImplemented(serialNo.error())) co_return serialNo;

  const auto path = std::filesystem::path(dataDir) / kSerialNoFile;
  const std::string content = readSerialNoFile(path);
  // The kept text is returned in the form it was written, trimmed but with its braces, prefix or
  // letter case unchanged.
  if (const auto kept = TrimSpace(content); IsUUIDText(kept)) co_return std::string(kept);

  log().Warnf("Error while reading serial no. Either its not present or invalid. Generating New UUID.");
  auto uuid = newUUID();
  if (!uuid) co_return uuid;
  // If saving fails, the new UUID is withheld: the caller would otherwise use a serial number that
  // the next call could not find again.
  if (auto written = WriteFileAtomically(path.string(), *uuid, 0644); !written) co_return written.error();
  co_return uuid;
}

boost::asio::awaitable<Expected<std::string>> getMAC(ctlrInterface& ctlr) {
  auto mac = co_await ctlr.GetMAC();
  if (!mac) {
    if (qzerrors::IsNotImplemented(mac.error())) co_return std::string();
    co_return mac;
  }
  auto normalized = NormalizeMAC(*mac);
  if (!normalized) log().Errorf("Invalid MAC {}, Error: {}", *mac, normalized.error());
  co_return normalized;
}

}  // namespace dravik::agent

/*
 * Builds the archive in memory in two passes: each member is appended to a plain tar string, which
 * is then cut into stored deflate blocks between a gzip header and trailer. The trailer's checksum
 * and size cover the tar string, so it has to be complete before the wrapping starts.
 */
#include "sim/tar_gz.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace dravik::sim {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kMaxStored = 65535;  // largest stored deflate block

std::uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : data) crc = table[(crc ^ byte) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

// Writes width - 1 zero-padded digits and leaves the field's last byte alone, so the closing NUL
// comes from the zeroed header: 0644 in width 8 becomes "0000644". The value must fit, since only
// the leading digits are copied.
void putOctal(char* field, std::size_t width, std::uint64_t value) {
  const std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
}

void appendMember(std::string& tar, const ArchiveMember& member, std::int64_t mtime) {
  std::array<char, kBlock> header{};
  // Stopping at 99 bytes keeps a closing NUL in the 100-byte name field.
  std::memcpy(header.data(), member.name.data(), std::min<std::size_t>(member.name.size(), 99));
  putOctal(&header[100], 8, 0644);
  putOctal(&header[108], 8, 0);
  putOctal(&header[116], 8, 0);
  putOctal(&header[124], 12, member.content.size());
  putOctal(&header[136], 12, static_cast<std::uint64_t>(mtime < 0 ? 0 : mtime));
  header[156] = '0';
  std::memcpy(&header[257], "ustar", 6);
  std::memcpy(&header[263], "00", 2);
  std::memcpy(&header[265], "root", 4);
  std::memcpy(&header[297], "root", 4);
  // The checksum is taken with its own field read as blanks.
  std::memset(&header[148], ' ', 8);
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  const std::string checksum = fmt::format("{:06o}", sum);
  std::memcpy(&header[148], checksum.data(), 6);
  header[154] = '\0';
  tar.append(header.data(), header.size());
  tar += member.content;
  // The outer modulo adds nothing after a full block: 513 bytes get 511 of padding, 512 get none.
  tar.append((kBlock - member.content.size() % kBlock) % kBlock, '\0');
}

void appendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string TarGz(const std::vector<ArchiveMember>& members, std::int64_t mtime) {
  std::string tar;
  for (const auto& member : members) appendMember(tar, member, mtime);
  tar.append(2 * kBlock, '\0');

  std::string gz("\x1f\x8b\x08\x00", 4);
  appendLittleEndian(gz, static_cast<std::uint32_t>(mtime), 4);
  gz += '\x00';  // no extra flags
  gz += '\x03';  // made on Unix
  for (std::size_t offset = 0; offset < tar.size(); offset += kMaxStored) {
    const auto length = static_cast<std::uint32_t>(std::min(kMaxStored, tar.size() - offset));
    // A tar of 70144 bytes gives blocks of 65535 and 4609, and only the second is flagged as
    // final. The two closing zero blocks keep the tar from being empty, so a final block is always
    // written.
    gz += offset + length == tar.size() ? '\x01' : '\x00';
    appendLittleEndian(gz, length, 2);
    appendLittleEndian(gz, ~length & 0xffff, 2);
    gz.append(tar, offset, length);
  }
  appendLittleEndian(gz, crc32(tar), 4);
  appendLittleEndian(gz, static_cast<std::uint32_t>(tar.size()), 4);
  return gz;
}

}  // namespace dravik::sim

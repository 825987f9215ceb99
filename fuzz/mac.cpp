// MAC addresses from the controller: a normalised address is 6, 8 or 20
// upper-case hex octets joined by ':', names the same octets as the input,
// and normalises to itself.
#include <cctype>
#include <string>

#include "agent/identity.hpp"
#include "fuzz/check.hpp"

namespace {

std::string hexDigitsUpper(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::toupper(c));
  return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::Require;
  const std::string_view text = dravik::fuzz::AsText(data, size);
  const auto mac = dravik::agent::NormalizeMAC(text);
  if (!mac) return 0;
  const std::size_t octets = (mac->size() + 1) / 3;
  Require(octets == 6 || octets == 8 || octets == 20, "a MAC address has 6, 8 or 20 octets");
  for (std::size_t i = 0; i < mac->size(); ++i) {
    const char c = (*mac)[i];
    Require(i % 3 == 2 ? c == ':' : (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')),
            "a MAC address is upper-case hex octets joined by ':'");
  }
  Require(hexDigitsUpper(*mac) == hexDigitsUpper(text), "a MAC address keeps the input's octets");
  const auto again = dravik::agent::NormalizeMAC(*mac);
  Require(again && *again == *mac, "a normalised MAC address normalises to itself");
  return 0;
}

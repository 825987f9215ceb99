// URLs as logs show them: whatever the text, no credential pair of the shown
// query or fragment shows a value other than REDACTED, and the authority shows
// no user information.
#include <cctype>
#include <string>

#include "common/http/redact_url.hpp"
#include "fuzz/check.hpp"

namespace {

using dravik::fuzz::Require;

// Returns -1 for a non-hex character, which lets the caller test and convert with the same
// function.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodedLower(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Both digits must be present and valid, otherwise the '%' stays literal. "%54oken" gives 5 *
    // 16 + 4 = 84, 'T', and ends as "token"; the extra step of 2 skips the digits.
    if (c == '%' && i + 2 < name.size() && hexValue(name[i + 1]) >= 0 && hexValue(name[i + 2]) >= 0) {
      c = static_cast<char>(hexValue(name[i + 1]) * 16 + hexValue(name[i + 2]));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    // Folding case after decoding also covers capitals that were written as escapes.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The names the agent's documentation lists as credentials.
bool isCredential(const std::string& name) {
  // These short words must match whole, since "design" contains "sig" and "monkey" contains "key".
  for (std::string_view exact : {"sig", "key", "auth", "pass", "pwd"})
    if (name == exact) return true;
  for (std::string_view part : {"token", "secret", "passw", "signature", "credential", "apikey", "api_key", "api-key"})
    if (name.find(part) != std::string::npos) return true;
  return false;
}

void checkPairs(std::string_view pairs) {
  // The bound includes the end so that the loop also sees an empty last pair. For "a=1&key=x"
  // start goes 0, 4, 10 and stops past size 9.
  for (std::size_t start = 0; start <= pairs.size();) {
    const auto end = std::min(pairs.find('&', start), pairs.size());
    const auto pair = pairs.substr(start, end - start);
    const auto equals = pair.find('=');
    // The name ends at the first '=', so later ones belong to the value; a pair without '=' has no
    // value to check.
    if (equals != std::string_view::npos && isCredential(decodedLower(pair.substr(0, equals)))) {
      // A pair cut at an onboarding token is redacted twice over.
      auto value = pair.substr(equals + 1);
      while (value.starts_with(dravik::http::kRedacted)) value.remove_prefix(dravik::http::kRedacted.size());
      Require(value.empty(), "a credential's value is not shown");
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string shown = dravik::http::RedactURL(dravik::fuzz::AsText(data, size));
  const auto pairsStart = shown.find_first_of("?#");
  // Cutting at the first '?' or '#' keeps a "://" or '@' in the query from being taken for part of
  // the authority.
  const std::string_view beforePairs = std::string_view(shown).substr(0, pairsStart);
  const auto schemeEnd = beforePairs.find("://");
  const auto authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const auto authority = beforePairs.substr(authorityStart, beforePairs.find('/', authorityStart) - authorityStart);
  // The last '@' is used, so user information that itself contains '@' is compared whole.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    Require(authority.substr(0, at) == dravik::http::kRedacted, "user information is not shown");
  if (pairsStart == std::string::npos) return 0;
  // When '#' comes first, this equals pairsStart and only the fragment is checked.
  const auto fragmentStart = shown.find('#', pairsStart);
  if (shown[pairsStart] == '?')
    checkPairs(std::string_view(shown).substr(pairsStart + 1, std::min(fragmentStart, shown.size()) - pairsStart - 1));
  if (fragmentStart != std::string::npos) checkPairs(std::string_view(shown).substr(fragmentStart + 1));
  return 0;
}

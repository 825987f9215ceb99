#include "common/http/redact_url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace dravik::http {
namespace {

// Names that are credentials themselves, and fragments of names that mark a
// credential wherever they appear (access_token, X-Amz-Security-Token,
// X-Amz-Signature, X-Amz-Credential, client_secret, ...); compared in lower
// case.
constexpr std::array<std::string_view, 5> kCredentialNames = {"sig", "key", "auth", "pass", "pwd"};
constexpr std::array<std::string_view, 8> kCredentialFragments = {"token",      "secret", "passw",   "signature",
                                                                  "credential", "apikey", "api_key", "api-key"};
// The discovery request's account parameter: "<account>:<onboarding token>".
// The account names the device's owner and stays readable.
constexpr std::string_view kAccountWithToken = "vantrelid";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query name decoded and in lower case, so that an escaped or
// capitalised name is still recognised; a malformed escape stays as written.
std::string comparableName(std::string_view name) {
  std::string decoded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size() && hexValue(name[i + 1]) >= 0 && hexValue(name[i + 2]) >= 0) {
      c = static_cast<char>(hexValue(name[i + 1]) * 16 + hexValue(name[i + 2]));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    decoded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return decoded;
}

bool isCredential(const std::string& name) {
  return std::find(kCredentialNames.begin(), kCredentialNames.end(), name) != kCredentialNames.end() ||
         std::any_of(kCredentialFragments.begin(), kCredentialFragments.end(),
                     [&](std::string_view fragment) { return name.find(fragment) != std::string::npos; });
}

// Where the secret part of an account value starts: after its first colon,
// written plainly or escaped.
std::optional<std::size_t> afterAccount(std::string_view value) {
  const auto plain = value.find(':');
  std::size_t escaped = std::string_view::npos;
  for (std::size_t i = 0; i + 2 < value.size(); ++i)
    if (value[i] == '%' && value[i + 1] == '3' && (value[i + 2] == 'a' || value[i + 2] == 'A')) {
      escaped = i;
      break;
    }
  if (plain == std::string_view::npos && escaped == std::string_view::npos) return std::nullopt;
  return plain < escaped ? plain + 1 : escaped + 3;
}

// One name=value pair of a query or fragment. An empty value stays empty:
// that nothing was sent is worth seeing.
std::string redactPair(std::string_view pair) {
  const auto equals = pair.find('=');
  if (equals == std::string_view::npos || equals + 1 == pair.size()) return std::string(pair);
  std::string shown(pair.substr(0, equals + 1));
  if (isCredential(comparableName(pair.substr(0, equals)))) return shown += kRedacted;
  return shown.append(pair.substr(equals + 1));
}

// Where the onboarding token starts in `url`, if it carries one. The token is
// appended last and unescaped, so it may itself hold '&' or '#': all that
// follows the account's colon is the secret.
std::optional<std::size_t> tokenStart(std::string_view url) {
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  const auto queryEnd = std::min(url.find('#', query), url.size());
  for (std::size_t start = query + 1; start < queryEnd;) {
    const auto end = std::min(url.find('&', start), queryEnd);
    const std::string_view pair = url.substr(start, end - start);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && comparableName(pair.substr(0, equals)) == kAccountWithToken) {
      if (const auto secret = afterAccount(pair.substr(equals + 1))) return start + equals + 1 + *secret;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string redactPairs(std::string_view pairs) {
  std::string shown;
  for (std::size_t start = 0;;) {
    const auto end = pairs.find('&', start);
    shown += redactPair(pairs.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return shown;
    shown += '&';
    start = end + 1;
  }
}

}  // namespace

std::string RedactURL(std::string_view url) {
  if (const auto token = tokenStart(url); token && *token < url.size()) {
    return RedactURL(url.substr(0, *token)).append(kRedacted);
  }
  const auto pairsStart = url.find_first_of("?#");
  const std::string_view beforePairs = url.substr(0, pairsStart);

  // The authority follows the scheme's "//"; a URL written without a scheme
  // ("host/path", as a configuration may give it) starts with it.
  std::string shown;
  const auto schemeEnd = beforePairs.find("://");
  const std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const auto authorityEnd = beforePairs.find('/', authorityStart);
  const std::string_view authority = beforePairs.substr(
      authorityStart, authorityEnd == std::string_view::npos ? authorityEnd : authorityEnd - authorityStart);
  const auto userEnd = authority.rfind('@');
  if (userEnd == std::string_view::npos) {
    shown = beforePairs;
  } else {
    shown.append(beforePairs.substr(0, authorityStart)).append(kRedacted);
    shown.append(beforePairs.substr(authorityStart + userEnd));
  }
  if (pairsStart == std::string_view::npos) return shown;

  // The query and the fragment, each after its mark; the pairs of a
  // fragment are redacted as well, since tokens are handed out there too.
  const auto fragmentStart = url.find('#', pairsStart);
  if (url[pairsStart] == '?') {
    const auto queryEnd = fragmentStart == std::string_view::npos ? url.size() : fragmentStart;
    shown.append("?").append(redactPairs(url.substr(pairsStart + 1, queryEnd - pairsStart - 1)));
  }
  if (fragmentStart != std::string_view::npos) shown.append("#").append(redactPairs(url.substr(fragmentStart + 1)));
  return shown;
}

}  // namespace dravik::http

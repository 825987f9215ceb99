// URLs as error texts and logs show them. Credentials travel in URLs (the
// onboarding token, the signatures of pre-signed store URLs, a user's
// password), and a log or an error text travels further than the request.
#pragma once

#include <string>
#include <string_view>

namespace dravik::http {

inline constexpr std::string_view kRedacted = "REDACTED";

// `url` as written, with the user information of its authority and the
// credential parts of its query and fragment replaced by kRedacted. Any text
// is accepted, so that a URL that does not parse is shown safely too.
std::string RedactURL(std::string_view url);

}  // namespace dravik::http

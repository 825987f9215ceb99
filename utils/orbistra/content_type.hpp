// The type an upload is sent with when its caller names none: derived from the
// file's first bytes the way a web browser derives the type of a resource that
// arrives without one, so that a store serving the file back labels it as a
// browser would.
#pragma once

#include <cstddef>
#include <string_view>

namespace dravik::orbistra {

inline constexpr std::size_t kSniffLength = 512;

// The type of content that begins with `head`; `head` is the file's first
// bytes, at most kSniffLength; shorter content is padded with zero bytes as the
// upload does. Bytes past kSniffLength are not looked at.
std::string_view SniffContentType(std::string_view head);

}  // namespace dravik::orbistra

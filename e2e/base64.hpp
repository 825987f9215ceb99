// Byte strings inside JSON documents are written as standard Base64 text
// with padding, as the management server decodes them.
#pragma once

#include <string>
#include <string_view>

namespace dravik::e2e {

std::string Base64Encode(std::string_view bytes);

}  // namespace dravik::e2e

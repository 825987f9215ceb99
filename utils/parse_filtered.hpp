// Reading a JSON text and cutting it down by a template in one pass, for
// answers far larger than the part their template keeps.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace dravik::utils {

// What FilterJSON(tmpl, ParseJSON(text), decodeText) gives (jsonutils.hpp),
// without building the parts of the text the template leaves out: those are
// only checked. Fails where ParseJSON fails, whichever part of the text is at
// fault; an empty optional when the template selects nothing. The result is
// allocated from `storage`. Never throws.
Expected<std::optional<boost::json::value>> ParseFiltered(const boost::json::value& tmpl, std::string_view text,
                                                          bool decodeText, boost::json::storage_ptr storage = {});

}  // namespace dravik::utils

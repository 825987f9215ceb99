// The one-pass filtering parser compared with the two steps it replaces:
// parse the whole answer, filter it, write the selection with sorted keys.
// Shared by the tests and the fuzzers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/json_parse.hpp"
#include "common/json_text.hpp"
#include "utils/jsonutils.hpp"
#include "utils/parse_filtered.hpp"

namespace dravik::testing {

using Selected = Expected<std::optional<utils::SelectionText>>;

// What the two steps give for `text`.
inline Selected ParseThenFilter(const boost::json::value& tmpl, std::string_view text, bool decodeText) {
  auto decoded = ParseJSON(text);
  if (!decoded) return decoded.error();
  const auto selected = utils::FilterJSON(tmpl, std::move(*decoded), decodeText);
  if (!selected) return std::optional<utils::SelectionText>();
  std::string written;
  if (auto r = AppendJson(written, *selected, {.sortKeys = true}); !r)
    return std::optional(utils::SelectionText(r.error()));
  return std::optional(utils::SelectionText(std::move(written)));
}

// A result as one comparable text: the error, "nothing", why the selection
// cannot be written, or its text.
inline std::string Outcome(const Selected& r) {
  if (!r) return "error: " + r.error().Message();
  if (!*r) return "nothing";
  if (!**r) return "unwritable: " + (*r)->error().Message();
  return ***r;
}

}  // namespace dravik::testing

// Cuts decoded JSON values down to the parts a template selects, and looks up
// texts in a list with or without regard to letter case.
//
// A template selects by kind: a number takes the data value whole, an object
// names the members to keep ("*" stands for every member), an array with one
// element applies that element to every item of a list and an empty array
// takes the list whole. Whatever the template does not match yields nothing,
// which callers write out as JSON null.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace dravik::utils {

// Returns the parts of `data` that `tmpl` selects, or nothing. A null data
// value is nothing too, except as a member named by the template with a number.
// With `decodeText`, a text met by a template object or array is decoded as
// JSON first. The selected parts are copied, `data` is left as it was.
//
// When "*" and a named member both select a member of the data, the named
// member's selection wins, whatever the template's member order; "*" stands
// only where the named member selects nothing.
std::optional<boost::json::value> FilterJSON(const boost::json::value& tmpl, const boost::json::value& data,
                                             bool decodeText);

// The same, moving the selected parts out of `data` instead of copying them;
// `data` is left in an unspecified state. The result is allocated from the
// memory resource of `data`, which must outlive it.
std::optional<boost::json::value> FilterJSON(const boost::json::value& tmpl, boost::json::value&& data,
                                             bool decodeText);

// Whether an entry of `list` equals `text`. Without `caseSensitive`, ASCII
// letters compare regardless of case and all other bytes exactly.
bool StringArrayContains(std::span<const std::string> list, std::string_view text, bool caseSensitive);

}  // namespace dravik::utils

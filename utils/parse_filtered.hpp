// Reading a JSON text and cutting it down by a template in one pass, for
// answers far larger than the part their template keeps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace dravik::utils {

// The text of a selection as AppendJson writes it with sorted keys, or why it
// cannot be written (a number JSON cannot hold), as AppendJson words it.
using SelectionText = Expected<std::string>;

// The text of FilterJSON(tmpl, ParseJSON(text), decodeText) (jsonutils.hpp),
// written while the text is read: the parts of the text the template leaves
// out are only checked, and no value is built for the rest. Fails where
// ParseJSON fails, whichever part of the text is at fault; an empty optional
// when the template selects nothing. Never throws.
Expected<std::optional<SelectionText>> ParseFiltered(const boost::json::value& tmpl, std::string_view text,
                                                     bool decodeText);

// The same for a text that arrives in pieces, so that a large answer is cut
// down as it is read and never held whole. `tmpl` must outlive the parser.
class FilteredParser {
 public:
  // `room`: the bytes to set aside for the selection's text at once. A text
  // that outgrows it moves as it grows.
  FilteredParser(const boost::json::value& tmpl, bool decodeText, std::size_t room = 0);
  ~FilteredParser();
  FilteredParser(const FilteredParser&) = delete;
  FilteredParser& operator=(const FilteredParser&) = delete;

  // Reads the next piece of the text. After an error nothing more is read,
  // and Finish() returns that error.
  Expected<void> Write(std::string_view piece);
  // Ends the text: what ParseFiltered() gives for the pieces as one text,
  // except that an error's text can differ: Boost words some errors by where
  // the text was split (a lone surrogate escape at the end of a piece).
  Expected<std::optional<SelectionText>> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dravik::utils

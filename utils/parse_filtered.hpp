// Reading a JSON text and cutting it down by a template in one pass, for
// answers far larger than the part their template keeps.
#pragma once

#include <memory>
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

// The same for a text that arrives in pieces, so that a large answer is cut
// down as it is read and never held whole. `tmpl` must outlive the parser.
class FilteredParser {
 public:
  FilteredParser(const boost::json::value& tmpl, bool decodeText, boost::json::storage_ptr storage = {});
  ~FilteredParser();
  FilteredParser(const FilteredParser&) = delete;
  FilteredParser& operator=(const FilteredParser&) = delete;

  // Reads the next piece of the text. After an error nothing more is read,
  // and Finish() returns that error.
  Expected<void> Write(std::string_view piece);
  // Ends the text: what ParseFiltered() gives for the pieces as one text,
  // except that an error's text can differ: Boost words some errors by where
  // the text was split (a lone surrogate escape at the end of a piece).
  Expected<std::optional<boost::json::value>> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dravik::utils

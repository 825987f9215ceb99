// The property both configuration syntaxes share: a text that reads writes a
// text that reads to the same document, and writing that is stable.
#pragma once

#include "config/document.hpp"
#include "fuzz/check.hpp"

namespace dravik::fuzz {

template <class Read, class Write>
void CheckRoundTrip(std::string_view text, Read read, Write write) {
  config::Document document;
  if (!read(text, document)) return;
  const auto written = write(document);
  Require(written.has_value(), "a configuration that reads can be written");
  config::Document reread;
  Require(read(*written, reread).has_value(), "a written configuration reads");
  Require(reread == document, "a written configuration reads to the same values");
  const auto rewritten = write(reread);
  Require(rewritten && *rewritten == *written, "writing a configuration is stable");
}

}  // namespace dravik::fuzz

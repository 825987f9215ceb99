// A bulk API template applied while the controller's answer is read. The
// input is laid out as for filter_json: the first line is the template, '+'
// in front to decode texts in the answer as JSON; the rest is the answer.
// Reading and filtering in one pass must give what parsing the whole answer
// and then filtering it and writing the selection gives: the same error, or
// the same text.
#include "utils/parse_filtered.hpp"
#include "common/json_parse.hpp"
#include "fuzz/check.hpp"
#include "tests/support/selection_outcome.hpp"

using dravik::testing::Outcome;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = dravik::fuzz::AsText(data, size);
  const auto lineEnd = input.find('\n');
  if (input.empty() || lineEnd == std::string_view::npos) return 0;
  const bool decodeText = input[0] == '+';
  const auto tmpl = dravik::ParseJSON(input.substr(decodeText ? 1 : 0, lineEnd - (decodeText ? 1 : 0)));
  if (!tmpl) return 0;
  const std::string_view answer = input.substr(lineEnd + 1);

  const auto parsedThenFiltered = dravik::testing::ParseThenFilter(*tmpl, answer, decodeText);
  const auto onePass = dravik::utils::ParseFiltered(*tmpl, answer, decodeText);
  dravik::fuzz::Require(Outcome(onePass) == Outcome(parsedThenFiltered),
                        "reading with the template selects what parsing then filtering selects");

  // The same answer as it arrives from a socket, in pieces of any size.
  const std::size_t pieceSize = 1 + answer.size() % 17;
  dravik::utils::FilteredParser parser(*tmpl, decodeText);
  bool failed = false;
  for (std::size_t at = 0; at < answer.size() && !failed; at += pieceSize)
    failed = !parser.Write(answer.substr(at, pieceSize));
  // Boost words an error by where the text was split (a lone surrogate
  // escape at a piece's end), so only the failure itself must agree.
  const auto inPieces = parser.Finish();
  dravik::fuzz::Require(
      inPieces.has_value() == onePass.has_value() && (!onePass || Outcome(inPieces) == Outcome(onePass)),
      "pieces select what the whole text selects");
  return 0;
}

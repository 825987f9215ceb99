// A bulk API template applied while the controller's answer is read. The
// input is laid out as for filter_json: the first line is the template, '+'
// in front to decode texts in the answer as JSON; the rest is the answer.
// Reading and filtering in one pass must give what parsing the whole answer
// and then filtering it and writing the selection gives: the same error, or
// the same text.
#include "utils/parse_filtered.hpp"
#include "common/json_parse.hpp"
#include "common/json_text.hpp"
#include "fuzz/check.hpp"
#include "utils/jsonutils.hpp"

namespace {

namespace json = boost::json;

using Selected = dravik::Expected<std::optional<dravik::utils::SelectionText>>;

std::string outcome(const Selected& r) {
  if (!r) return "error: " + r.error().Message();
  if (!*r) return "nothing";
  if (!**r) return "unwritable: " + (*r)->error().Message();
  return ***r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = dravik::fuzz::AsText(data, size);
  const auto lineEnd = input.find('\n');
  if (input.empty() || lineEnd == std::string_view::npos) return 0;
  const bool decodeText = input[0] == '+';
  const auto tmpl = dravik::ParseJSON(input.substr(decodeText ? 1 : 0, lineEnd - (decodeText ? 1 : 0)));
  if (!tmpl) return 0;
  const std::string_view answer = input.substr(lineEnd + 1);

  const auto parsedThenFiltered = [&]() -> Selected {
    auto whole = dravik::ParseJSON(answer);
    if (!whole) return whole.error();
    const auto selected = dravik::utils::FilterJSON(*tmpl, std::move(*whole), decodeText);
    if (!selected) return std::optional<dravik::utils::SelectionText>();
    std::string written;
    if (auto r = dravik::AppendJson(written, *selected, {.sortKeys = true}); !r)
      return std::optional(dravik::utils::SelectionText(r.error()));
    return std::optional(dravik::utils::SelectionText(std::move(written)));
  }();
  const auto onePass = dravik::utils::ParseFiltered(*tmpl, answer, decodeText);
  dravik::fuzz::Require(outcome(onePass) == outcome(parsedThenFiltered),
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
      inPieces.has_value() == onePass.has_value() && (!onePass || outcome(inPieces) == outcome(onePass)),
      "pieces select what the whole text selects");
  return 0;
}

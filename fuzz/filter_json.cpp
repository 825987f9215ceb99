// A bulk API template applied to a controller answer. The input's first line
// is the template, the rest the answer; the first byte of the template line
// says whether texts in the answer are decoded as JSON ('+') or not. What the
// template selects must be a sub-document of the answer, and the copying and
// the moving walk must select the same.
#include <boost/json/parse.hpp>

#include "common/json_parse.hpp"
#include "fuzz/check.hpp"
#include "utils/jsonutils.hpp"

namespace {

namespace json = boost::json;

bool subDocument(const json::value& part, const json::value& whole, bool decodeText);

// A text that the walk may have decoded stands for the document it holds.
bool inDecodedText(const json::value& part, const json::value& whole, bool decodeText) {
  if (!decodeText || !whole.is_string()) return false;
  auto decoded = dravik::ParseJSON(whole.get_string());
  return decoded && subDocument(part, *decoded, decodeText);
}

// Every member of `part` is a member of `whole` holding a sub-document of
// its value; the items of a list are sub-documents of items of the whole's
// list, in the same order.
bool subDocument(const json::value& part, const json::value& whole, bool decodeText) {
  if (part == whole) return true;
  if (inDecodedText(part, whole, decodeText)) return true;
  if (part.is_object() && whole.is_object()) {
    for (const auto& member : part.get_object()) {
      const json::value* from = whole.get_object().if_contains(member.key());
      if (!from || !subDocument(member.value(), *from, decodeText)) return false;
    }
    return true;
  }
  if (part.is_array() && whole.is_array()) {
    const auto& items = whole.get_array();
    std::size_t next = 0;
    for (const auto& item : part.get_array()) {
      while (next < items.size() && !subDocument(item, items[next], decodeText)) ++next;
      if (next == items.size()) return false;
      ++next;
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::Require;
  const std::string_view input = dravik::fuzz::AsText(data, size);
  const auto lineEnd = input.find('\n');
  if (input.empty() || lineEnd == std::string_view::npos) return 0;
  const bool decodeText = input[0] == '+';
  auto tmpl = dravik::ParseJSON(input.substr(decodeText ? 1 : 0, lineEnd - (decodeText ? 1 : 0)));
  auto answer = dravik::ParseJSON(input.substr(lineEnd + 1));
  if (!tmpl || !answer) return 0;

  const json::value before = *answer;
  const auto copied = dravik::utils::FilterJSON(*tmpl, *answer, decodeText);
  Require(*answer == before, "the copying walk leaves the answer as it was");
  if (copied) Require(subDocument(*copied, *answer, decodeText), "a selection is a sub-document of the answer");
  const auto moved = dravik::utils::FilterJSON(*tmpl, std::move(*answer), decodeText);
  Require(copied.has_value() == moved.has_value() && (!copied || *copied == *moved),
          "the moving walk selects what the copying walk selects");
  return 0;
}

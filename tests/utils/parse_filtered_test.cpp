#include "utils/parse_filtered.hpp"

#include <limits>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_parse.hpp"
#include "tests/support/selection_outcome.hpp"

namespace dravik::utils {
namespace {

namespace json = boost::json;
using dravik::testing::Outcome;
using dravik::testing::ParseThenFilter;
using dravik::testing::Selected;

// The text given to a FilteredParser in pieces of `size` bytes.
Selected parseInPieces(const json::value& tmpl, std::string_view text, bool decodeText, std::size_t size) {
  FilteredParser parser(tmpl, decodeText);
  for (std::size_t at = 0; at < text.size(); at += size) {
    if (auto read = parser.Write(text.substr(at, size)); !read) {
      const auto finished = parser.Finish();
      EXPECT_FALSE(finished.has_value()) << "a failed read fails the end too";
      return read.error();
    }
  }
  return parser.Finish();
}

void expectSameAsParseThenFilter(std::string_view tmplText, std::string_view text, bool decodeText) {
  const json::value tmpl = ParseJSON(tmplText).value();
  const std::string expected = Outcome(ParseThenFilter(tmpl, text, decodeText));
  EXPECT_EQ(Outcome(ParseFiltered(tmpl, text, decodeText)), expected)
      << "template " << tmplText << "\ndocument " << text << "\ndecodeText " << decodeText;
  // Pieces split numbers, keys, escapes and texts anywhere. Boost words an
  // error by where the text was split, so only the failure must agree.
  const auto failureOnly = [](std::string shown) { return shown.starts_with("error: ") ? "error" : shown; };
  for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}})
    EXPECT_EQ(failureOnly(Outcome(parseInPieces(tmpl, text, decodeText, size))), failureOnly(expected))
        << "in pieces of " << size << "\ntemplate " << tmplText << "\ndocument " << text;
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// An object of more members than the repeated-key search takes pairwise, with
// repeated keys spread over it.
std::string manyMembersWithRepeats() {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) {
    if (i) text += ',';
    text += fmt::format(R"("k{}":{})", i % 23, i % 5 == 0 ? "null" : i % 7 == 0 ? R"({"x":1})" : std::to_string(i));
  }
  return text + "}";
}

// A text longer than the parser's buffer for unescaping, so that it arrives
// in parts.
std::string longEscapedText() {
  std::string text = "\"";
  for (int i = 0; i < 3000; ++i) text += R"(a\"\u00e9)";
  return text + "\"";
}

const std::string_view kTemplates[] = {
    "1",
    "0",
    R"("x")",
    "true",
    "null",
    "{}",
    "[]",
    "[1]",
    "[1,1]",
    "[[1]]",
    "[[]]",
    R"([{"a":1}])",
    R"([{"*":1}])",
    R"({"a":1})",
    R"({"a":1,"b":1,"zz":1})",
    R"({"a":{"x":1}})",
    R"({"a":[]})",
    R"({"a":[{"x":1}]})",
    R"({"a":"x","b":1})",
    R"({"*":1})",
    R"({"*":{"x":1}})",
    R"({"*":[1]})",
    R"({"*":1,"a":{"x":1}})",
    R"({"a":{"x":1},"*":[]})",
    R"({"*":{"x":1},"a":1})",
    R"({"*":"x","a":{"x":1}})",
    R"({"*":{"x":1},"a":"x"})",
    R"({"info":{"x":1,"y":{"z":1}}})",
    R"({"info":{"*":{"up":1}}})",
    R"({"nodes":[{"name":1,"mac_addr":1,"status":1,"golay_idx":{"*":1}}],"sites":[{"name":1,"location":{"*":1}}]})",
};

std::vector<std::string> documents() {
  std::vector<std::string> docs = {
      // scalars and empty containers
      "null", "1", "-0", "1.5", "true", R"("x")", "{}", "[]",
      // nulls
      R"({"a":null,"b":1})", R"([null,1,null])", R"({"*":null,"a":2})", R"({"x":null})",
      // repeated keys: the first place, the last value
      R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"b":2,"a":{"y":2}})", R"({"a":{"y":1},"a":{"x":2}})",
      R"({"a":null,"b":1,"a":2})", R"({"a":2,"b":1,"a":null})", R"({"x":1,"x":{"x":2},"b":{"x":3,"x":null}})",
      R"([{"a":1,"a":null},{"a":null,"a":1}])", manyMembersWithRepeats(),
      // a replaced value left between members in key order: a short one, and one longer than the keys written
      R"({"a":1,"b":0,"b":2,"c":[3]})", R"({"a":1,"b":"a text longer than the keys","b":2,"c":[3]})",
      // nested lists
      R"([[1,null],[],[null],["x"]])", R"([[{"a":1,"b":2}],[{"b":3}],{"a":4}])", R"({"a":[[1],[{"x":1,"y":2}],[]]})",
      R"({"a":[{"x":1,"y":2},{"y":3},{"x":null},"{\"x\":4}"]})",
      // texts holding JSON
      R"("{\"a\":1,\"b\":2}")", R"("[{\"a\":1},{\"b\":2}]")", R"("[1,2]")", R"("\"{\\\"a\\\":1}\"")", R"("{\"a\":")",
      R"("{\"a\":1} x")", R"({"a":"{\"x\":5,\"y\":6}","b":"[1]"})", R"({"a":"[{\"x\":1},{\"x\":null}]"})",
      R"({"info":"{\"x\":5,\"y\":\"{\\\"z\\\":1,\\\"w\\\":2}\"}"})",
      R"({"info":"{\"l1\":{\"up\":true,\"m\":1},\"l2\":{\"m\":2},\"l3\":\"{\\\"up\\\":false}\"}"})",
      R"({"info":"{\"x\":1,\"x\":2}"})", R"({"info":"{\"x\":[1,}"})",
      // numbers that only a correctly rounded reading keeps, and the integer kinds
      R"({"a":[1.3927926388013963e-143,-18.913083999999998,0.1,1E2,1e400],"b":18446744073709551615,"x":-9223372036854775808})",
      R"({"x":"{\"x\":-18.913083999999998}"})",
      // numbers JSON cannot hold: fail to be written only where they are selected
      R"({"a":1e400,"a":2,"b":[-1e999,1,1e999],"x":{"x":1e400}})", R"([1,-1e400])",
      // texts with escapes, stray bytes and parts
      "{\"a\":\"x\\u00e9\\\"\\\\\",\"b\":\"\xff\xfe\",\"x\":\"\\ud83d\\ude00\"}", "{\"a\":" + longEscapedText() + "}",
      "{\"x\":" + longEscapedText() + ",\"a\":1}",
      // a topology
      R"({"name":"net",
          "nodes":[{"name":"n1","status":2,"mac_addr":"00:01","golay_idx":{"tx":1,"rx":null},"wlan":["a"]},
                   {"name":"n2","status":null,"golay_idx":{}},{"mac_addr":"00:04","golay_idx":{"tx":null}},
                   "not a node"],
          "links":[{"name":"l1"}],
          "sites":[{"name":"s1","location":{"latitude":37.4845,"longitude":-122.1472,"accuracy":null}}]})",
      // invalid JSON, also where the template looks nowhere
      "", " ", "{", R"({"a":1,"skip":[1,2,}])", R"({"skip":{"x":tru},"a":1})", R"({"a":1} x)", R"({"a":1}{})",
      R"({"a":1,})", R"({"skip":"\q","a":1})", R"([1,2)", R"({"a":01})", R"({"a":1,"skip":nul})", "\"\x01\"",
      // a lone surrogate escape, which Boost words by where the text was split
      R"({"a":{"\uDDad":1},"b":2})", R"({"a":"x\uD800","b":2})",
      // deep nesting: the parser's limit holds in skipped parts too
      nested(256, "[", "1", "]"), nested(257, "[", "1", "]"), "{\"a\":1,\"skip\":" + nested(257, "[", "", "]") + "}",
      nested(255, R"({"a":)", R"({"x":1})", "}"), nested(300, R"({"a":)", "1", "}"),
      "{\"a\":[" + nested(254, "[", "1", "]") + "]}"};
  return docs;
}

TEST(ParseFiltered, SelectsWhatParsingThenFilteringSelects) {
  for (const std::string& doc : documents())
    for (const std::string_view tmpl : kTemplates)
      for (const bool decodeText : {true, false}) expectSameAsParseThenFilter(tmpl, doc, decodeText);
}

TEST(ParseFiltered, FollowsTemplatesAsDeepAsTheParserReads) {
  const std::string tmpl = nested(255, R"({"a":)", R"({"x":1})", "}");
  for (const std::string& doc : {nested(255, R"({"a":)", R"({"x":1,"y":2})", "}"),
                                 nested(256, R"({"a":)", R"({"x":1})", "}"), nested(254, R"({"a":)", "[]", "}")})
    expectSameAsParseThenFilter(tmpl, doc, true);
}

// The comparison above holds whatever both ways do; these pin down what they
// are meant to do where a document repeats a key.
TEST(ParseFiltered, RepeatedKeyKeepsItsLastValue) {
  struct Case {
    const char* what;
    const char* tmpl;
    const char* data;
    const char* want;  // the selection's text, or "nothing"
  };
  const Case cases[] = {
      {"named members", R"({"b":1,"a":1})", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"last value selects nothing", R"({"a":{"x":1},"b":1})", R"({"a":{"x":1},"b":2,"a":{"y":2}})", R"({"b":2})"},
      {"every member", R"({"*":1})", R"({"b":1,"a":1,"b":3})", R"({"a":1,"b":3})"},
      {"first value selected nothing", R"({"*":1})", R"({"a":null,"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"last value null", R"({"*":1})", R"({"a":2,"b":1,"a":null})", R"({"b":1})"},
      {"named beside every member", R"({"*":1,"a":{"x":1}})", R"({"a":{"y":1},"b":1,"a":{"x":2,"y":3}})",
       R"({"a":{"x":2},"b":1})"},
      {"kept whole", R"({"a":1})", R"({"a":{"y":1,"x":null,"y":[]}})", R"({"a":{"x":null,"y":[]}})"},
      {"a number JSON cannot hold, replaced", R"({"*":1})", R"({"a":-1e400,"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    const auto got = ParseFiltered(json::parse(c.tmpl), c.data, true);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got ? (*got)->value() : "nothing", c.want) << c.what;
  }
}

TEST(ParseFiltered, NumberJsonCannotHoldFailsTheText) {
  const auto got = ParseFiltered(json::parse(R"({"b":1,"a":[1]})"), R"({"b":1e400,"a":[1,-1e400]})", true);
  ASSERT_TRUE(got.has_value() && got->has_value());
  ASSERT_FALSE((*got)->has_value());
  EXPECT_EQ((*got)->error().Message(), "json: unsupported value: -inf") << "the first in the text's order";
}

TEST(FilteredParser, RoomBeyondWhatCanBeHadIsOnlyAHint) {
  const json::value tmpl = json::parse(R"({"a":1})");
  FilteredParser parser(tmpl, true, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(parser.Write(R"({"a":[1,"x"],"b":2})").has_value());
  EXPECT_EQ(Outcome(parser.Finish()), R"({"a":[1,"x"]})");
}

TEST(ParseFiltered, InvalidDocumentFailsWhereverTheFaultIs) {
  const json::value tmpl = json::parse(R"({"a":1})");
  for (const char* doc : {R"({"a":1,"skip":[1,2,}])", R"({"skip":{"x":tru},"a":1})", R"({"a":1} x)"})
    EXPECT_FALSE(ParseFiltered(tmpl, doc, true).has_value()) << doc;
}

}  // namespace
}  // namespace dravik::utils

/*
 * Pins down what FilterJSON selects from a JSON value by a template, and how StringArrayContains
 * compares texts. Most filter cases are table rows of JSON texts that expectFilters parses, gives
 * to both the copying and the moving overload, and compares with the wanted value or with no value
 * at all. The tables are grouped by the kind of template, with one more for texts that hold JSON
 * themselves. Stray bytes, exact digits and memory resources have tests of their own because they
 * need data or checks that a row does not offer.
 */
#include "utils/jsonutils.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/json_text.hpp"

namespace dravik::utils {
namespace {

namespace json = boost::json;

// A null pointer and not the text "null", which would be parsed into a result holding a JSON null.
// That is a different outcome from having no result.
constexpr const char* kNothing = nullptr;

struct FilterCase {
  const char* what;
  const char* tmpl;
  const char* data;
  const char* want;  // kNothing when no value results
  // Last and defaulted so that rows can leave it out; the "decoding off" row passes false.
  bool decodeText = true;
};

std::string text(const json::value& v) { return ToJson(v).value(); }

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.what; }

// Every case runs through both overloads: the copying one must leave the data
// as it was, the moving one must give the same result while taking it apart.
void expectFilters(const FilterCase& c) {
  // Names the case in the failures below, also for the topology test, which calls this function
  // directly and has no test parameter to print.
  SCOPED_TRACE(c.what);
  const json::value tmpl = json::parse(c.tmpl);
  const json::value data = json::parse(c.data);

  const auto copied = FilterJSON(tmpl, data, c.decodeText);
  // The expected side is parsed again from the text, so a change made to data cannot show up on
  // both sides of the comparison.
  EXPECT_EQ(data, json::parse(c.data)) << "the data changed";
  // The moving overload gets a copy of its own to take apart, and nothing reads that copy after
  // the call.
  json::value consumed = data;
  const auto moved = FilterJSON(tmpl, std::move(consumed), c.decodeText);

  if (c.want == kNothing) {
    // GoogleTest evaluates the streamed message only after the check has failed, and then there is
    // a value to dereference.
    EXPECT_FALSE(copied.has_value()) << text(*copied);
    EXPECT_FALSE(moved.has_value()) << text(*moved);
    return;
  }
  const json::value want = json::parse(c.want);
  // These checks are fatal because the lines below dereference both results. ASSERT_TRUE returns
  // from the function it stands in, so this function has to return void.
  ASSERT_TRUE(copied.has_value());
  ASSERT_TRUE(moved.has_value());
  // Boost.JSON compares objects without regard to member order, but arrays in order. The tables
  // therefore do not pin down where a member ends up in the result.
  EXPECT_EQ(*copied, want) << text(*copied);
  EXPECT_EQ(*moved, want) << text(*moved);
}

class FilterJSONTest : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterJSONTest, SelectsWhatTheTemplateNames) { expectFilters(GetParam()); }

// The value of the number does not matter: 0, 2.5 and -1 select just as 1 does. A null as the
// whole data gives no result, while a null inside a selected value stays.
const FilterCase kNumberTemplates[] = {
    {"object whole", "1", R"({"a":{"b":[1,null]}})", R"({"a":{"b":[1,null]}})"},
    {"zero selects too", "0", R"([1,"x",{}])", R"([1,"x",{}])"},
    {"fraction", "2.5", R"("text")", R"("text")"},
    {"negative", "-1", "false", "false"},
    {"number data", "1", "37.4845", "37.4845"},
    {"empty object", "1", "{}", "{}"},
    {"text holding JSON stays a text", "1", R"("{\"a\":1}")", R"("{\"a\":1}")"},
    {"null data is nothing", "1", "null", kNothing},
    {"null data is nothing with zero", "0", "null", kNothing},
};
INSTANTIATE_TEST_SUITE_P(NumberTemplate, FilterJSONTest, testing::ValuesIn(kNumberTemplates));

// A member named with a number keeps its null, but "*" with a number drops nulls. A data member
// that is itself called "*" counts as named, so its null stays. Where both apply, the named
// template goes first and "*" steps in if that selects nothing: for n = {"a":1}, {"zz":1} finds
// nothing, so "*":1 takes n whole.
const FilterCase kObjectTemplates[] = {
    {"named member only", R"({"name":1})", R"({"name":"n1","mac_addr":"00:01","status":2})", R"({"name":"n1"})"},
    {"named member missing", R"({"name":1})", R"({"mac_addr":"00:01","status":2})", kNothing},
    {"empty template", "{}", R"({"name":"n1"})", kNothing},
    {"empty template and data", "{}", "{}", kNothing},
    {"named null kept by a number", R"({"status":1})", R"({"name":"n1","status":null})", R"({"status":null})"},
    {"named null dropped by an object", R"({"status":{"a":1}})", R"({"name":"n1","status":null})", kNothing},
    {"named member whose selection is nothing", R"({"name":1,"golay":{"tx":1}})", R"({"name":"n1","golay":{"rx":2}})",
     R"({"name":"n1"})"},
    {"every member filtered", R"({"*":{"status":1}})",
     R"({"n1":{"name":"n1","status":2},"n2":{"name":"n2"},"n3":{"status":null,"x":1},"count":3})",
     R"({"n1":{"status":2},"n3":{"status":null}})"},
    {"every member by a number drops nulls", R"({"*":1})", R"({"a":1,"b":null,"c":"x","d":[]})",
     R"({"a":1,"c":"x","d":[]})"},
    {"every member of an empty object", R"({"*":1})", "{}", kNothing},
    {"named member beats every member", R"({"*":{"a":1},"n":1})", R"({"n":{"a":1,"b":2},"m":{"a":3,"b":4}})",
     R"({"n":{"a":1,"b":2},"m":{"a":3}})"},
    {"named member beats every member in any order", R"({"n":1,"*":{"a":1}})",
     R"({"n":{"a":1,"b":2},"m":{"a":3,"b":4}})", R"({"n":{"a":1,"b":2},"m":{"a":3}})"},
    {"every member stands where the named one selects nothing", R"({"*":1,"n":{"zz":1}})", R"({"n":{"a":1},"m":null})",
     R"({"n":{"a":1}})"},
    {"named null kept beside every member", R"({"*":{"a":1},"n":1})", R"({"n":null,"m":{"a":1}})",
     R"({"n":null,"m":{"a":1}})"},
    {"data member named star", R"({"*":1})", R"({"*":null,"a":2})", R"({"*":null,"a":2})"},
    {"array data", R"({"a":1})", R"([{"a":1}])", kNothing},
    {"number data", R"({"a":1})", "5", kNothing},
    {"null data", R"({"a":1})", "null", kNothing},
};
INSTANTIATE_TEST_SUITE_P(ObjectTemplate, FilterJSONTest, testing::ValuesIn(kObjectTemplates));

// An empty template takes the list as it is, nulls and emptiness included. A single element
// filters each item and drops those that yield nothing; if none are left, there is no result, not
// an empty list. So [[1]] turns [[1,null],[],[null],["x"]] into [[1],["x"]].
const FilterCase kArrayTemplates[] = {
    {"empty template keeps the list", "[]", R"([1,null,{"a":2}])", R"([1,null,{"a":2}])"},
    {"empty template keeps an empty list", "[]", "[]", "[]"},
    {"two elements select nothing", R"([1,1])", "[1,2]", kNothing},
    {"each item filtered in order", R"([{"mac_addr":1}])",
     R"([{"name":"a","mac_addr":"00:01"},{"name":"b"},{"name":"c","mac_addr":"00:03"}])",
     R"([{"mac_addr":"00:01"},{"mac_addr":"00:03"}])"},
    {"empty data list", R"([{"mac_addr":1}])", "[]", kNothing},
    {"no item selected", R"([{"mac_addr":1}])", R"([{"name":"a"},3])", kNothing},
    {"null items dropped by a number", "[1]", R"([1,null,"x"])", R"([1,"x"])"},
    {"nested lists", "[[1]]", R"([[1,null],[],[null],["x"]])", R"([[1],["x"]])"},
    {"object data", "[]", R"({"a":[]})", kNothing},
};
INSTANTIATE_TEST_SUITE_P(ArrayTemplate, FilterJSONTest, testing::ValuesIn(kArrayTemplates));

// Templates of these kinds do not compare: they select nothing even from data equal to them.
const FilterCase kOtherTemplates[] = {
    {"text template and text", R"("name")", R"("name")", kNothing},
    {"boolean template and boolean", "true", "true", kNothing},
    {"null template and null", "null", "null", kNothing},
    {"null template and object", "null", R"({"a":1})", kNothing},
    {"text template and object", R"("a")", R"({"a":1})", kNothing},
};
INSTANTIATE_TEST_SUITE_P(OtherTemplate, FilterJSONTest, testing::ValuesIn(kOtherTemplates));

// A text is decoded where an object or list template meets it, and the decoded value must be of
// the template's kind. One text is decoded once, but texts inside it get their own turn. In the
// last row info is decoded, then l3 within it, while l2 drops out because it has no up.
const FilterCase kTextDecoding[] = {
    {"text holding an object", R"({"a":1})", R"("{\"a\":1,\"b\":2}")", R"({"a":1})"},
    {"text holding an array for an object", R"({"a":1})", R"("[{\"a\":1}]")", kNothing},
    {"text holding a number", R"({"a":1})", R"("5")", kNothing},
    {"text holding invalid JSON", R"({"a":1})", R"("{\"a\":")", kNothing},
    {"text holding a text is not decoded twice", R"({"a":1})", R"("\"{\\\"a\\\":1}\"")", kNothing},
    {"decoding off", R"({"a":1})", R"("{\"a\":1}")", kNothing, false},
    {"text holding a list", R"([{"a":1}])", R"("[{\"a\":1},{\"b\":2},{\"a\":3}]")", R"([{"a":1},{"a":3}])"},
    {"text holding a list for the empty template", "[]", R"("[1,2]")", "[1,2]"},
    {"text holding an object for a list", R"([{"a":1}])", R"("{\"a\":1}")", kNothing},
    {"text for a two-element template", R"([1,1])", R"("[1,2]")", kNothing},
    {"text for a boolean template", "true", R"("true")", kNothing},
    {"text deep in the data", R"({"node":{"info":{"x":1}}})", R"({"node":{"info":"{\"x\":5,\"y\":6}","z":1}})",
     R"({"node":{"info":{"x":5}}})"},
    {"decoded text filtered further", R"({"info":{"*":{"up":1}}})",
     R"({"info":"{\"l1\":{\"up\":true,\"m\":1},\"l2\":{\"m\":2},\"l3\":\"{\\\"up\\\":false}\"}"})",
     R"({"info":{"l1":{"up":true},"l3":{"up":false}}})"},
};
INSTANTIATE_TEST_SUITE_P(TextDecoding, FilterJSONTest, testing::ValuesIn(kTextDecoding));

// Covers how empty selections travel upwards. In the third node, "*" drops the null tx, which
// leaves golay_idx and then the whole node without a selection. The wlan_mac_addrs of n2 is a text
// that is no list, so that member goes but the node stays.
TEST(FilterJSON, TopologyTemplateKeepsOnlyTheSelectedMembersAtEveryDepth) {
  expectFilters({
      "topology",
      R"({"nodes":[{"name":1,"status":1,"golay_idx":{"*":1},"wlan_mac_addrs":[]}],
          "sites":[{"name":1,"location":{"*":1}}],
          "config":{"missing":1}})",
      R"({"name":"net",
          "nodes":[{"name":"n1","status":2,"mac_addr":"00:01","golay_idx":{"tx":1,"rx":null},
                    "wlan_mac_addrs":["00:02","00:03"]},
                   {"name":"n2","status":null,"golay_idx":{},"wlan_mac_addrs":"none"},
                   {"mac_addr":"00:04","golay_idx":{"tx":null}},
                   "not a node"],
          "links":[{"name":"l1"}],
          "sites":[{"name":"s1","location":{"latitude":37.4845,"longitude":-122.1472,"accuracy":null}}],
          "config":{"present":1}})",
      R"({"nodes":[{"name":"n1","status":2,"golay_idx":{"tx":1},"wlan_mac_addrs":["00:02","00:03"]},
                   {"name":"n2","status":null}],
          "sites":[{"name":"s1","location":{"latitude":37.4845,"longitude":-122.1472}}]})",
  });
}

TEST(FilterJSON, StrayBytesInADecodedTextSurvive) {
  // Built as a string value directly, because json::parse by default rejects the byte 0xFF as
  // invalid UTF-8.
  const json::value data = json::string("{\"a\":\"x\xff\",\"b\":1}");
  const auto result = FilterJSON(json::parse(R"({"a":1})"), data, true);
  ASSERT_TRUE(result.has_value());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*result, (json::object{{"a", "x\xff"}}));
}

TEST(FilterJSON, NumbersInADecodedTextKeepTheirValue) {
  // Numbers that a fast, not correctly rounded reading gets one unit off.
  const json::value data = json::string(R"({"a":[1.3927926388013963e-143,-18.913083999999998,0.1]})");
  const auto result = FilterJSON(json::parse(R"({"a":[]})"), data, true);
  ASSERT_TRUE(result.has_value());
  // Compared as text, because json::parse in its default mode is not correctly rounded either and
  // could read the expected numbers one unit off.
  EXPECT_EQ(text(*result), R"({"a":[1.3927926388013963e-143,-18.913083999999998,0.1]})");
}

TEST(FilterJSON, MovedResultLivesInTheDataMemoryResource) {
  // Declared first so that it is destroyed last: data and the result point to it without owning
  // it.
  json::monotonic_resource resource;
  json::value data = json::parse(R"({"nodes":[{"name":"a-long-node-name-beyond-small-strings","x":1}]})", &resource);
  const auto result = FilterJSON(json::parse(R"({"nodes":[{"name":1}]})"), std::move(data), true);
  ASSERT_TRUE(result.has_value());
  // Equality ignores where a value is stored, so the resource needs a check of its own. A copy
  // made with the default resource would pass the comparison below but fail here.
  EXPECT_EQ(result->storage().get(), &resource);
  EXPECT_EQ(*result, json::parse(R"({"nodes":[{"name":"a-long-node-name-beyond-small-strings"}]})"));
}

// A text must match a whole element, so neither "node-" nor "node-12" finds "node-1". Ignoring
// case changes letters one for one: "gRüßE" matches "Grüße", but "GRüSSE" does not, since ß is not
// expanded to SS.
TEST(StringArrayContains, ComparesExactlyOrRegardlessOfCase) {
  const std::vector<std::string> names = {"node-1", "UPGRADE_FAILED", "Grüße"};
  struct Case {
    std::string_view text;
    bool caseSensitive;
    bool want;
  };
  const Case cases[] = {
      {"node-1", true, true},          {"node-1", false, true},        {"upgrade_failed", false, true},
      {"upgrade_failed", true, false}, {"UPGRADE_FAILED", true, true}, {"Upgrade_Failed", false, true},
      {"node-", false, false},         {"node-12", false, false},      {"", false, false},
      {"GRüSSE", false, false},        {"gRüßE", false, true},         {"grüße", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringArrayContains(names, c.text, c.caseSensitive), c.want) << c.text << " " << c.caseSensitive;
}

TEST(StringArrayContains, EmptyListHoldsNothing) {
  EXPECT_FALSE(StringArrayContains({}, "x", true));
  EXPECT_FALSE(StringArrayContains({}, "", false));
}

}  // namespace
}  // namespace dravik::utils

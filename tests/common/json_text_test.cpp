#include "common/json_text.hpp"

#include <cmath>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace dravik {
namespace {

namespace json = boost::json;

std::string text(const json::value& v, JsonTextOptions options = {}) { return ToJson(v, options).value(); }

TEST(JsonText, NumbersPrintInShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},      {100.0, "100"},     {0.1, "0.1"},     {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},    {1e-6, "0.000001"}, {-2.25, "-2.25"}, {0.0, "0"},      {1.2345e-30, "1.2345e-30"},
      {1e100, "1e+100"},
  };
  for (auto [number, expected] : cases) EXPECT_EQ(text(json::value(number)), expected) << number;
  EXPECT_EQ(text(json::value(std::int64_t{-42})), "-42");
  EXPECT_EQ(text(json::value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(JsonText, NonFiniteNumberIsAnError) {
  EXPECT_TRUE(ToJson(json::value(std::nan(""))).has_error());
  EXPECT_TRUE(ToJson(json::array{1, HUGE_VAL}).has_error());
}

TEST(JsonText, StringsAreEscapedOnlyWhereJsonNeedsIt) {
  EXPECT_EQ(text(json::value("a\"b\\c\n\t\x01")), R"("a\"b\\c\n\t\u0001")");
  EXPECT_EQ(text(json::value("<a&b>")), R"("\u003ca\u0026b\u003e")");
  EXPECT_EQ(text(json::value("<a&b>"), {.escapeHTML = false}), R"("<a&b>")");
  EXPECT_EQ(text(json::value("grüße €")), "\"grüße €\"");
  EXPECT_EQ(text(json::value("x\xe2\x80\xa8y")), R"("x\u2028y")");
  EXPECT_EQ(text(json::value("bad\xff!")), R"("bad\ufffd!")");
}

TEST(JsonText, ObjectsKeepInsertionOrderOrSortOnRequest) {
  json::object o;
  o["b"] = 1;
  o["a"] = json::object{{"z", nullptr}, {"y", true}};
  EXPECT_EQ(text(o), R"({"b":1,"a":{"z":null,"y":true}})");
  EXPECT_EQ(text(o, {.sortKeys = true}), R"({"a":{"y":true,"z":null},"b":1})");
}

TEST(JsonText, IndentsWithTwoSpaces) {
  const auto v = json::parse(R"({"a":[1,{}],"b":[]})");
  EXPECT_EQ(text(v, {.indent = true}), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

TEST(JsonText, ParsedDocumentRoundTrips) {
  const std::string doc = R"({"name":"n1","mac":"00:11","loc":{"lat":37.48,"alt":-1.5e-7},"up":[true,false,null]})";
  EXPECT_EQ(json::parse(text(json::parse(doc))), json::parse(doc));
}

}  // namespace
}  // namespace dravik

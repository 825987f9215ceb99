#include "common/json_check.hpp"

#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace dravik {
namespace {

namespace json = boost::json;

// The check must refuse exactly what parsing refuses, with the same words:
// callers report the message either way.
TEST(CheckJSONTest, AgreesWithParsing) {
  json::parse_options strict;
  json::parse_options relaxed;
  relaxed.max_depth = 4;
  relaxed.allow_invalid_utf8 = true;
  const std::string texts[] = {
      R"({"a":[1,2.5,-3e4,true,null,"x"]})",
      "  [] ",
      "",
      "[1,",
      "{} {}",
      "[1] x",
      R"({"a":})",
      "\"\xff\"",
      "[[[[[1]]]]]",
      "[[[[1]]]]",
      "01",
      "1e999",
      R"("\ud800")",
  };
  for (const auto& text : texts) {
    for (const auto* options : {&strict, &relaxed}) {
      json::error_code ec;
      (void)json::parse(text, ec, {}, *options);
      const auto checked = CheckJSON(text, *options);
      EXPECT_EQ(checked.has_value(), !ec) << text;
      if (!checked && ec) {
        EXPECT_EQ(checked.error().Message(), ec.message()) << text;
      }
    }
  }
}

}  // namespace
}  // namespace dravik

#include "common/qztypes/stats.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace dravik::qztypes {
namespace {

TEST(OnDemandStatsDecoding, ReadsTheMembersAndTellsAbsentTablesFromEmptyOnes) {
  auto request = DecodeOnDemandStats(boost::json::parse(
      R"({"fields":["status_dump.version",null],"tables":{"link_stats":[],"radio_stats":["a"],"link_mean_stats":null},
          "interval":300,"macs":["m1","m2"],"unknown":{"x":1}})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Fields, (std::vector<std::string>{"status_dump.version", ""}));
  ASSERT_TRUE(request->Tables.LinksStats);
  EXPECT_TRUE(request->Tables.LinksStats->empty());
  EXPECT_EQ(request->Tables.RadioStats, std::vector<std::string>{"a"});
  EXPECT_FALSE(request->Tables.MeanLinkStats);
  EXPECT_FALSE(request->Tables.EthernetStats);
  EXPECT_EQ(request->Interval, 300);
  EXPECT_EQ(request->Macs, (std::vector<std::string>{"m1", "m2"}));

  auto empty = DecodeOnDemandStats(boost::json::parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Fields.empty());
  EXPECT_FALSE(empty->Tables.LinksStats);
  EXPECT_EQ(empty->Interval, 0);
}

TEST(OnDemandStatsDecoding, AMemberOfTheWrongTypeFailsTheRecord) {
  for (const auto* text : {R"([])", R"("x")", R"({"fields":"a"})", R"({"fields":[1]})", R"({"tables":[]})",
                           R"({"tables":{"link_stats":"a"}})", R"({"interval":-1})", R"({"interval":65536})",
                           R"({"interval":1.5})", R"({"interval":"60"})", R"({"macs":{}})"}) {
    EXPECT_FALSE(DecodeOnDemandStats(boost::json::parse(text))) << text;
  }
  EXPECT_TRUE(DecodeOnDemandStats(boost::json::parse(R"({"interval":65535})")));
}

TEST(OnDemandStatsDecoding, TheStatsMemberIsAListOfRecords) {
  auto requests = DecodeOnDemandStatsArray(boost::json::parse(R"([{"interval":60},{"interval":5}])"));
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].Interval, 60);
  EXPECT_FALSE(DecodeOnDemandStatsArray(boost::json::parse(R"({"interval":60})")));
  EXPECT_FALSE(DecodeOnDemandStatsArray(boost::json::parse(R"([{"interval":"60"}])")));
}

}  // namespace
}  // namespace dravik::qztypes

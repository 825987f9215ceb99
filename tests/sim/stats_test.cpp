// The five aggregate stats endpoints answer for the MACs in the request only.
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace dravik::sim::testing {
namespace {
namespace json = boost::json;

// The tests loop over this list to hold all five to the same rules about which MACs get rows.
constexpr const char* kEndpoints[] = {"/local/getAggrSystemStats", "/local/getAggrLinkStats",
                                      "/local/getAggrRadioStats", "/local/getAggrNetworkStats",
                                      "/local/getAggrMeanLinks"};

class StatsTest : public SimTest {
 protected:
  // Two nodes that are up and have wireless links, so every table has rows for them.
  std::vector<std::string> wirelessNodes(std::size_t count) const {
    // Works on one snapshot, so the indexes into nodes and links stay consistent throughout the
    // loop.
    const Mesh mesh = sim_.Topology();
    std::vector<std::string> macs;
    // Stops as soon as enough nodes are found. It can also run out of nodes and return fewer than
    // `count`, which is why each caller asserts the size first.
    for (std::size_t i = 0; i < mesh.Nodes().size() && macs.size() < count; ++i) {
      bool wireless = false;
      for (std::size_t l : mesh.LinksOf(i)) wireless = wireless || mesh.Links()[l].linkType == kLinkWireless;
      if (wireless && mesh.Nodes()[i].Online()) macs.push_back(mesh.Nodes()[i].mac);
    }
    return macs;
  }

  // Sends the MACs in the body of a GET request. Anything other than an array is reported and
  // replaced by an empty one, since get_array() would not accept it.
  json::array stats(const char* endpoint, const std::string& body) {
    auto answer = Json(Call("GET", std::string("/internal") + endpoint, body));
    EXPECT_TRUE(answer.is_array()) << endpoint;
    return answer.is_array() ? answer.get_array() : json::array{};
  }
};

TEST_F(StatsTest, AnswersExactlyTheRequestedKnownMacs) {
  const auto macs = wirelessNodes(2);
  ASSERT_EQ(macs.size(), 2u);
  // Puts two known MACs around one that is not in the mesh and adds the number 7, which is no MAC
  // at all. The odd entries must neither fail the request nor produce rows.
  const std::string body = R"({"macs":[")" + macs[0] + R"(","02:00:00:00:00:99",")" + macs[1] + R"(",7],"params":[]})";
  for (const char* endpoint : kEndpoints) {
    SCOPED_TRACE(endpoint);
    // Keeps repeats, because a node may have several rows in the link, radio and port tables. The
    // sets built from it compare only which MACs occur, while the system table must have exactly
    // one row for each of the two.
    std::multiset<std::string> seen;
    for (const auto& element : stats(endpoint, body)) {
      ASSERT_TRUE(element.is_object());
      ASSERT_TRUE(element.at("mac").is_string());
      seen.insert(std::string(element.at("mac").get_string()));
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), std::set<std::string>(macs.begin(), macs.end()));
    if (std::string_view(endpoint) == "/local/getAggrSystemStats") {
      EXPECT_EQ(seen.size(), 2u);
    }
  }
}

TEST_F(StatsTest, NodesTheControllerNeverHeardFromHaveNoStats) {
  const auto macs = wirelessNodes(1);
  ASSERT_EQ(macs.size(), 1u);
  // The node was online when it was picked, so it is this status change that takes its rows away.
  ASSERT_TRUE(sim_.SetNodeStatus(macs[0], kStatusUnknown));
  for (const char* endpoint : kEndpoints)
    EXPECT_TRUE(stats(endpoint, R"({"macs":[")" + macs[0] + R"("]})").empty()) << endpoint;
}

TEST_F(StatsTest, TablesHaveTheirShapes) {
  const auto macs = wirelessNodes(1);
  ASSERT_EQ(macs.size(), 1u);
  // Asks for a window from 1000 to 1300, which the mean links table must repeat in each row.
  const std::string body = R"({"endTs":1300,"macs":[")" + macs[0] + R"("],"params":[],"startTs":1000})";

  const auto system = stats("/local/getAggrSystemStats", body);
  ASSERT_EQ(system.size(), 1u);
  EXPECT_TRUE(system[0].at("uptime").is_int64());
  // Checks the stored kind and not just the value: a number written without a fraction or
  // exponent, such as 5, parses as an integer and would fail here.
  EXPECT_TRUE(system[0].at("cpu_util").is_double());

  for (const auto& link : stats("/local/getAggrLinkStats", body)) {
    EXPECT_TRUE(link.at("link_name").is_string());
    EXPECT_TRUE(link.at("mcs").is_int64());
    EXPECT_TRUE(link.at("snr").is_double());
  }
  for (const auto& radio : stats("/local/getAggrRadioStats", body)) EXPECT_TRUE(radio.at("radio_mac").is_string());
  for (const auto& port : stats("/local/getAggrNetworkStats", body)) EXPECT_TRUE(port.at("iface").is_string());

  const auto mean = stats("/local/getAggrMeanLinks", body);
  // Makes sure that the loop below has at least one row to check.
  ASSERT_FALSE(mean.empty());
  for (const auto& element : mean) {
    EXPECT_EQ(element.at("startTs").to_number<std::int64_t>(), 1000);
    EXPECT_EQ(element.at("endTs").to_number<std::int64_t>(), 1300);
    ASSERT_TRUE(element.at("values").is_object());
    EXPECT_TRUE(element.at("values").at("snr").is_double());
  }
}

// The controller stores MACs in lower case and finds them in any case; its
// answer spells them its own way.
TEST_F(StatsTest, UpperCaseRequestIsAnsweredInTheControllersSpelling) {
  const auto macs = wirelessNodes(1);
  ASSERT_EQ(macs.size(), 1u);
  std::string upper = macs[0];
  // The cast to unsigned char is needed because std::toupper() is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto system = stats("/local/getAggrSystemStats", R"({"macs":[")" + upper + R"("]})");
  ASSERT_EQ(system.size(), 1u);
  // Compared with the MAC as the topology spells it, not with the upper-case text that was sent.
  EXPECT_EQ(system[0].at("mac"), macs[0].c_str());
}

}  // namespace
}  // namespace dravik::sim::testing

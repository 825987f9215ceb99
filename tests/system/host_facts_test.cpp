/*
 * Checks how System turns a JSON file of host facts into interface addresses, bridge data and
 * version data. Tests write the file through the fixture and then query the same System object,
 * which was given only the path. Absent members come back empty or zero, whereas a member of the
 * wrong type makes every query fail, whichever part of the file it asks for.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace dravik::system {
namespace {

using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A host facts file of the test's own; System reads it afresh on each query.
class HostFactsTest : public ::testing::Test {
 protected:
  // Replaces the whole content. The temporary stream is flushed and closed at the end of the
  // statement, so the next query sees the complete text.
  void write(const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }

  dravik::testing::TempDir dir{"system_test_"};
  std::filesystem::path file = dir.Path() / "system.json";
  // Members are built in this order: the directory, the path in it, then System. The file does not
  // exist yet at that point, so a missing file must not matter until the first query.
  System system{file};
};

// Unknown members sit at three levels: "extra" inside an address record, "build" inside the
// version and "unknown" at the top.
constexpr const char* kFullFile = R"({
  "network": {
    "eth0": {"ipv4": {"address": "10.0.0.2", "gateway": "10.0.0.1", "suffix": 24},
             "ipv6": {"address": "2001:db8::2", "gateway": "2001:db8::1", "suffix": 64, "dynamic": "2001:db8::99"}},
    "eth1": {"ipv4": {"address": "192.168.1.5", "gateway": "192.168.1.1", "suffix": 16, "extra": true},
             "ipv6": {"address": "fd00::5", "gateway": "fd00::1", "suffix": 128}}
  },
  "docker_gwbridge": {"ip": "172.18.0.1", "subnet": "172.18.0.0/16"},
  "version": {"patch": "p7", "ova": "2.1.0", "build": 12},
  "unknown": [1, 2, 3]
})";

TEST_F(HostFactsTest, ReadsEveryRecordAndIgnoresUnknownMembers) {
  write(kFullFile);
  auto info = system.getSystemInfo();
  ASSERT_TRUE(info) << info.error().Message();
  // Both interfaces are optional, so this has to hold before the lines below dereference them.
  ASSERT_TRUE(info->network.eth0 && info->network.eth1);
  EXPECT_EQ(info->network.eth0->ipv6.dynamic, "2001:db8::99");
  EXPECT_EQ(info->network.eth1->ipv4.suffix, 16);
  EXPECT_THAT(info->dockerGwbridge, UnorderedElementsAre(Pair("ip", "172.18.0.1"), Pair("subnet", "172.18.0.0/16")));
  ASSERT_TRUE(info->version);
  EXPECT_EQ(info->version->patch, "p7");
  EXPECT_EQ(info->version->ova, "2.1.0");

  auto v4 = system.GetIPv4Addr("eth0");
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ(v4->address, "10.0.0.2");
  EXPECT_EQ(v4->gateway, "10.0.0.1");
  EXPECT_EQ(v4->suffix, 24);
}

TEST_F(HostFactsTest, InterfaceNamesAnyCaseAndErrorsKeepTheGivenCase) {
  write(R"({"network": {"eth1": {"ipv6": {"address": "fd00::5", "gateway": "fd00::1", "suffix": 64,
                                          "dynamic": "fd00::77"}}}})");
  // The file's key is lower case, so the match has to ignore the case of the name asked for.
  auto v6 = system.GetIPv6Addr("ETH1");
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(v6->address, "fd00::5");
  EXPECT_EQ(v6->gateway, "fd00::1");
  EXPECT_EQ(v6->suffix, 64);
  EXPECT_EQ(v6->dynamic, "fd00::77");

  auto v4 = system.GetIPv4Addr("eth1");
  // The record is missing but its interface is there, so the query succeeds with an empty address
  // and suffix 0. Only a missing interface is an error.
  ASSERT_TRUE(v4) << "a present interface without an ipv4 record has empty members";
  EXPECT_EQ(v4->address, "");
  EXPECT_EQ(v4->suffix, 0);

  struct Case {
    const char* iface;
    const char* error;
  };
  // eth0 is a known name that this file lacks, hence "not present"; names other than eth0 and eth1
  // are "not supported" whatever the file holds. The empty name leaves two spaces in its message.
  for (const Case& c : {Case{"eth0", "iface eth0 is not present"}, Case{"Eth0", "iface Eth0 is not present"},
                        Case{"eth2", "iface eth2 is not supported"}, Case{"WLAN0", "iface WLAN0 is not supported"},
                        Case{"", "iface  is not supported"}}) {
    auto r4 = system.GetIPv4Addr(c.iface);
    auto r6 = system.GetIPv6Addr(c.iface);
    ASSERT_FALSE(r4) << c.iface;
    ASSERT_FALSE(r6) << c.iface;
    EXPECT_EQ(r4.error().Message(), c.error);
    EXPECT_EQ(r6.error().Message(), c.error);
  }
}

TEST_F(HostFactsTest, MissingMembersAreEmpty) {
  // A null counts as absent: "dynamic" reads as an empty text, just like "gateway", which is not
  // there at all.
  write(R"({"network": {"eth0": {"ipv6": {"address": "fd00::1", "dynamic": null}}}})");
  auto v6 = system.GetIPv6Addr("eth0");
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(v6->address, "fd00::1");
  EXPECT_EQ(v6->gateway, "");
  EXPECT_EQ(v6->suffix, 0);
  EXPECT_EQ(v6->dynamic, "");
  auto info = system.getSystemInfo();
  ASSERT_TRUE(info);
  // Absence shows in two ways: the bridge data is an empty map, while the version and the
  // interface are unset optionals.
  EXPECT_TRUE(info->dockerGwbridge.empty());
  EXPECT_FALSE(info->version);
  EXPECT_FALSE(info->network.eth1);
}

TEST_F(HostFactsTest, FileIsReadAfreshOnEveryQuery) {
  write(R"({"network": {"eth0": {"ipv4": {"address": "10.0.0.2"}}}})");
  ASSERT_EQ(system.GetIPv4Addr("eth0")->address, "10.0.0.2");
  // The same System object is asked again, so a value kept from the first query would still give
  // 10.0.0.2.
  write(R"({"network": {"eth0": {"ipv4": {"address": "10.0.0.3"}}}})");
  EXPECT_EQ(system.GetIPv4Addr("eth0")->address, "10.0.0.3");
}

TEST_F(HostFactsTest, UnreadableOrInvalidFileFailsEveryQuery) {
  // Nothing has been written yet, so this is the case of a file that cannot be opened; its text
  // begins with "open", those below with "parse".
  auto missing = system.GetIPv4Addr("eth0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + file.string() + ": no such file or directory");

  // `detail` empty: any syntax error text will do.
  struct Case {
    const char* text;
    const char* detail;
  };
  // One text covers wrong range and wrong type: 256, -1, 24.5 and the quoted "24" all get it. The
  // path names each level in its own quotes.
  const char* const kBadSuffix = R"("network"."eth0"."ipv4"."suffix" is not a number from 0 to 255)";
  for (const Case& c : {
           Case{"{\"network\": ", ""},
           Case{"", ""},
           Case{"[1]", "the document is not a JSON object"},
           Case{R"({"network": {"eth0": {"ipv4": {"suffix": 256}}}})", kBadSuffix},
           Case{R"({"network": {"eth0": {"ipv4": {"suffix": -1}}}})", kBadSuffix},
           Case{R"({"network": {"eth0": {"ipv4": {"suffix": 24.5}}}})", kBadSuffix},
           Case{R"({"network": {"eth0": {"ipv4": {"suffix": "24"}}}})", kBadSuffix},
           Case{R"({"network": {"eth1": {"ipv6": {"address": 5}}}})",
                R"("network"."eth1"."ipv6"."address" is not a text)"},
           Case{R"({"network": {"eth1": []}})", R"("network"."eth1" is not an object)"},
           Case{R"({"docker_gwbridge": {"ip": 1}})", R"("docker_gwbridge"."ip" is not a text)"},
           Case{R"({"version": {"ova": false}})", R"("version"."ova" is not a text)"},
       }) {
    write(c.text);
    auto info = system.getSystemInfo();
    // Asks for eth1 even where the fault lies in eth0 or the version. The file is checked as a
    // whole before the interface is looked up, so the answer is the parse error and not "iface
    // eth1 is not present".
    auto v6 = system.GetIPv6Addr("eth1");
    ASSERT_FALSE(info) << c.text;
    ASSERT_FALSE(v6) << c.text;
    const std::string prefix = "parse " + file.string() + ": ";
    ASSERT_THAT(info.error().Message(), StartsWith(prefix)) << c.text;
    // Where the JSON itself is broken, only the prefix with the file's path is fixed.
    if (*c.detail) {
      EXPECT_EQ(info.error().Message(), prefix + c.detail);
    }
    EXPECT_EQ(v6.error(), info.error());
  }
}

TEST_F(HostFactsTest, SuffixLimitsAreAccepted) {
  // Both ends of the range belong to it; -1 and 256, one step outside, are refused in the test
  // above.
  write(R"({"network": {"eth0": {"ipv4": {"suffix": 0}, "ipv6": {"suffix": 255}}}})");
  EXPECT_EQ(system.GetIPv4Addr("eth0")->suffix, 0);
  EXPECT_EQ(system.GetIPv6Addr("eth0")->suffix, 255);
}

}  // namespace
}  // namespace dravik::system

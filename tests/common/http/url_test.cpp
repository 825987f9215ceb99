#include "common/http/url.hpp"

#include <gtest/gtest.h>

namespace dravik::http {
namespace {

TEST(ParseURL, TakesApartWhatTheConnectionAndRequestLineNeed) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    bool hostIsAddress;
    std::uint16_t port;
    const char* hostHeader;
    const char* requestTarget;
  };
  const Case cases[] = {
      {"http://[::1]:8080/internal/api/v2/getTopology", false, "::1", true, 8080, "[::1]:8080",
       "/internal/api/v2/getTopology"},
      {"http://api_service:8080", false, "api_service", false, 8080, "api_service:8080", "/"},
      {"HTTPS://Mgmt.Example.test/qzs-onboarding/device?&type=Dravik&mac=aa:bb#frag", true, "Mgmt.Example.test", false,
       443, "Mgmt.Example.test", "/qzs-onboarding/device?&type=Dravik&mac=aa:bb"},
      {"http://127.0.0.1?x=1", false, "127.0.0.1", true, 80, "127.0.0.1", "/?x=1"},
      {"http://user:secret@host:81/a%20b", false, "host", false, 81, "host:81", "/a%20b"},
      {"http://[::1]:/x", false, "::1", true, 80, "[::1]", "/x"},
      {"http://scan_service:8080//agent/x", false, "scan_service", false, 8080, "scan_service:8080", "//agent/x"},
  };
  for (const auto& c : cases) {
    auto target = ParseURL(c.url);
    ASSERT_TRUE(target) << c.url << ": " << target.error().Message();
    EXPECT_EQ(target->secure, c.secure) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->hostIsAddress, c.hostIsAddress) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(target->requestTarget, c.requestTarget) << c.url;
  }
}

TEST(ParseURL, RefusesWhatCannotBeRequested) {
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://host/file", "unsupported protocol scheme \"ftp\""},
      {"/api/v2/getTopology", "parse \"/api/v2/getTopology\": "},
      {"http://host:99999/", "parse \"http://host:99999/\": invalid port \"99999\""},
      {"http://host:8a/x", "parse \"http://host:8a/x\": invalid port after host"},
      {"hTTp://T:n", "parse \"hTTp://T:n\": invalid port after host"},
      {"http://evil.test%00.good.test/", "parse \"http://evil.test%00.good.test/\": invalid character in host name"},
      {"http://a%0D%0AHost:%20b/", "parse \"http://a%0D%0AHost:%20b/\": invalid character in host name"},
      {"http:///path", "parse \"http:///path\": no usable host"},
      {"http://host/a b", "parse \"http://host/a b\": "},
      {"http://host/\r\nX-Injected: 1", "parse \"http://host/\r\nX-Injected: 1\": "},
  };
  for (auto [url, message] : cases) {
    auto target = ParseURL(url);
    ASSERT_FALSE(target) << url;
    EXPECT_TRUE(target.error().Message().starts_with(message)) << target.error().Message();
  }
}

}  // namespace
}  // namespace dravik::http

#include "common/http/redact_url.hpp"

#include <gtest/gtest.h>

namespace dravik::http {
namespace {

TEST(RedactURL, HidesCredentialsAndKeepsTheRestAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      // Nothing to hide: the URL stays byte for byte.
      {"https://mgmt.example/qzs-onboarding/device?&type=Dravik&serialNo=SN-1&mac=AA:BB:CC:DD:EE:FF&mode=e2e",
       "https://mgmt.example/qzs-onboarding/device?&type=Dravik&serialNo=SN-1&mac=AA:BB:CC:DD:EE:FF&mode=e2e"},
      {"http://[::1]:8080/api/v2/getTopology", "http://[::1]:8080/api/v2/getTopology"},
      {"", ""},
      // The onboarding token follows the account, which stays readable.
      {"https://mgmt.example/d?&type=Dravik&vantrelId=acct-7:tok-9",
       "https://mgmt.example/d?&type=Dravik&vantrelId=acct-7:REDACTED"},
      {"https://mgmt.example/d?vantrelId=acct-7%3Atok:9", "https://mgmt.example/d?vantrelId=acct-7%3AREDACTED"},
      // The token is appended last and unescaped: whatever it holds is hidden.
      {"https://mgmt.example/d?&mode=e2e&vantrelId=acct-7:t&k=x#y?z&token",
       "https://mgmt.example/d?&mode=e2e&vantrelId=acct-7:REDACTED"},
      {"https://mgmt.example/d?&vantrelId=acct-7:", "https://mgmt.example/d?&vantrelId=acct-7:"},
      {"https://mgmt.example/d?vantrelId=acct-7", "https://mgmt.example/d?vantrelId=acct-7"},
      {"https://mgmt.example/d?vantrelId=acct-7&mac=AA:BB", "https://mgmt.example/d?vantrelId=acct-7&mac=AA:BB"},
      {"https://mgmt.example/d?VANTRELID=a:b:c", "https://mgmt.example/d?VANTRELID=a:REDACTED"},
      // Pre-signed store URLs: the signature, the credential and the session
      // token go, the dates and the signed headers stay.
      {"https://store.example/b/dump.tgz?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20260101%2Fus&"
       "X-Amz-Date=20260101T000000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-Security-Token=FQo&"
       "X-Amz-Signature=9f8e",
       "https://store.example/b/dump.tgz?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=REDACTED&"
       "X-Amz-Date=20260101T000000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-Security-Token=REDACTED&"
       "X-Amz-Signature=REDACTED"},
      {"https://blob.example/c/f?sv=2022&se=2026&sp=w&sig=abc%2Bdef",
       "https://blob.example/c/f?sv=2022&se=2026&sp=w&sig=REDACTED"},
      {"http://h/p?token=a&Access_Token=b&key=c&apiKey=d&password=e&client_secret=f&Signature=g&design=h",
       "http://h/p?token=REDACTED&Access_Token=REDACTED&key=REDACTED&apiKey=REDACTED&password=REDACTED&"
       "client_secret=REDACTED&Signature=REDACTED&design=h"},
      // Escaped names are recognised; an empty value shows that none was sent.
      {"http://h/p?t%6Fken=a&%3Dtoken=b&token=&token", "http://h/p?t%6Fken=REDACTED&%3Dtoken=REDACTED&token=&token"},
      // A value holding '=' is hidden whole.
      {"http://h/p?sig=YWJj==&x=1", "http://h/p?sig=REDACTED&x=1"},
      // User information in the authority, with or without a password.
      {"https://admin:s3cret@mgmt.example:8443/x?y=1", "https://REDACTED@mgmt.example:8443/x?y=1"},
      {"https://tok3n@mgmt.example", "https://REDACTED@mgmt.example"},
      {"admin:s3cret@mgmt.example/x", "REDACTED@mgmt.example/x"},
      {"https://mgmt.example/a@b?c=d@e", "https://mgmt.example/a@b?c=d@e"},
      // The fragment is not sent but is shown: its pairs are redacted too.
      {"https://app.example/cb#access_token=abc&state=1", "https://app.example/cb#access_token=REDACTED&state=1"},
      {"https://app.example/cb?token=a#token=b", "https://app.example/cb?token=REDACTED#token=REDACTED"},
      // URLs that do not parse are redacted all the same.
      {"http://[::1/d?&type=Dravik&vantrelId=acct-7:tok 9", "http://[::1/d?&type=Dravik&vantrelId=acct-7:REDACTED"},
      {"http://u:p%zz@h/%?password=%%", "http://REDACTED@h/%?password=REDACTED"},
      // A request target, as in a request line.
      {"/upload/notes.txt?token=s3cr3t&x=1", "/upload/notes.txt?token=REDACTED&x=1"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(RedactURL(url), shown) << url;
}

}  // namespace
}  // namespace dravik::http

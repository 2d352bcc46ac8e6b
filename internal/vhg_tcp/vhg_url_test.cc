#include "internal/vhg_tcp/vhg_url.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(ApiUrlTest, JoinsBaseAndApiPathWithOneSlash) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {"https://log.example.org/", "https://log.example.org/index.php/api/qso"},
      {"https://log.example.org", "https://log.example.org/index.php/api/qso"},
      {"https://log.example.org//", "https://log.example.org/index.php/api/qso"},
      {"http://host:8080/cloudlog/", "http://host:8080/cloudlog/index.php/api/qso"},
      {"http://host:8080/cloudlog", "http://host:8080/cloudlog/index.php/api/qso"},
      {"http://host/cloudlog/index.php", "http://host/cloudlog/index.php/api/qso"},
      {"http://host/cloudlog/index.php/", "http://host/cloudlog/index.php/api/qso"},
      {"http://host/index.php/api/qso", "http://host/index.php/api/qso"},
      {"http://host/index.php/api/qso/", "http://host/index.php/api/qso/"},
      {"http://host/myindex.php", "http://host/myindex.php/index.php/api/qso"},
      {"host/path", "host/path/index.php/api/qso"},
      // The API path goes into the path, before a query or fragment.
      {"http://host/cloudlog/?lang=en", "http://host/cloudlog/index.php/api/qso?lang=en"},
      {"http://host/index.php?x=/a", "http://host/index.php/api/qso?x=/a"},
      {"http://host/#top", "http://host/index.php/api/qso#top"},
      {"http://host/cl#frag?x", "http://host/cl/index.php/api/qso#frag?x"},
      {"http://host/index.php/api/qso?x=1", "http://host/index.php/api/qso?x=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ApiUrl(c.base), c.url) << c.base;
}

TEST(StationInfoUrlTest, JoinedLikeTheQsoAddress) {
  struct Case {
    const char* base;
    const char* key;
    const char* url;
  };
  const Case cases[] = {
      {"https://log.example.org/", "cl123",
       "https://log.example.org/index.php/api/station_info/cl123"},
      {"http://host/cloudlog", "k", "http://host/cloudlog/index.php/api/station_info/k"},
      {"http://host/cloudlog/index.php/", "k", "http://host/cloudlog/index.php/api/station_info/k"},
      {"http://host/index.php/api/qso", "k", "http://host/index.php/api/station_info/k"},
      {"http://host/index.php/api/qso/", "k", "http://host/index.php/api/station_info/k"},
      {"http://host/?lang=en#x", "k", "http://host/index.php/api/station_info/k?lang=en#x"},
      {"http://host/", "a b/c?%", "http://host/index.php/api/station_info/a%20b%2Fc%3F%25"},
  };
  for (const Case& c : cases) EXPECT_EQ(StationInfoUrl(c.base, c.key), c.url) << c.base;
}

TEST(UrlForLineTest, PasswordsAreHidden) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://user:pass@host/", "http://user:***@host/"},
      {"https://u:p@ss:w@host:8080/x?a=b@c", "https://u:***@host:8080/x?a=b@c"},
      {"http://user@host/", "http://user@host/"},
      {"http://host/path?mail=a:b@c", "http://host/path?mail=a:b@c"},
      {"http://host:8080/", "http://host:8080/"},
      {"host:1@x", "host:1@x"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlForLine(c.url), c.shown) << c.url;
  EXPECT_EQ(QuotedUrl("http://me:secret@host/a b\n"), "\"http://me:***@host/a b\\x0a\"");
}

}  // namespace
}  // namespace tarnwick

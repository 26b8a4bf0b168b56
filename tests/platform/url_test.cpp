// Web addresses read as the web engine reads them: the scheme and host that the navigation
// guard, the updater and the account commands decide on.
#include <gtest/gtest.h>

#include "platform/url.h"
#include "platform/url_host.h"

namespace {

TEST(Url, HostsAreReadAsTheEngineReadsThem) {
  struct Case {
    const char* address;
    const char* scheme;
    const char* host;  // nullptr: not an address
  } cases[] = {
      {"HTTPS://Example.org/a?b#c", "https", "example.org"},
      {"http://evil.example\\@localhost/", "http", "evil.example"},
      {"http://localhost\\@evil.example/", "http", "localhost"},
      {"http://localhost:80@evil.example/", "http", "evil.example"},
      {"http://a@b@evil.example/", "http", "evil.example"},
      {"http://user:pass@localhost:5173/x", "http", "localhost"},
      {"http://evil.example#@localhost/", "http", "evil.example"},
      {"http://evil.example?@localhost/", "http", "evil.example"},
      {"http:\\\\evil.example\\x", "http", "evil.example"},
      {"http:evil.example", "http", "evil.example"},
      {"http:///evil.example", "http", "evil.example"},
      {"  http://localhost/ \n", "http", "localhost"},
      {"ht\ttp://local\nhost/", "http", "localhost"},
      {"http://127.0.0.1\r\n/", "http", "127.0.0.1"},
      {"http://%6c%6fcalhost/", "http", "localhost"},
      {"http://LOCALHOST./", "http", "localhost."},
      {"http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/", "http", "localhost"},  // full-width
      {"http://b\u00FCcher.example/", "http", "xn--bcher-kva.example"},
      {"http://127\u30020\u30020\u30021/", "http", "127.0.0.1"},  // ideographic full stops
      {"http://0x7f.1/", "http", "127.0.0.1"},
      {"http://2130706433/", "http", "127.0.0.1"},
      {"http://0177.0.0.1./", "http", "127.0.0.1"},
      {"http://127.0.0.1.evil.example/", "http", "127.0.0.1.evil.example"},
      {"http://[0:0::1]:8080/", "http", "[::1]"},
      {"http://[::FFFF:127.0.0.1]/", "http", "[::ffff:7f00:1]"},
      {"https://localhost:65535/", "https", "localhost"},
      {"file:///etc/passwd", "file", ""},
      {"file://localhost/etc/passwd", "file", ""},
      {"mailto:someone@example.org", "mailto", ""},
      {"kavra://localhost/docs/index.html", "kavra", "localhost"},
      {"about:blank", "about", ""},
      {"http://", "", nullptr},
      {"http://user@/", "", nullptr},
      {"http://localhost:65536/", "", nullptr},
      {"http://localhost:8o/", "", nullptr},
      {"http://evil%2Fexample/", "", nullptr},
      {"http://ev il.example/", "", nullptr},
      {"http://%00localhost/", "", nullptr},
      {"http://256.0.0.1/", "", nullptr},
      {"http://1.2.3.4.5/", "", nullptr},
      {"http://[::1/", "", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", "", nullptr},
      {"http://\xF0\x9F\x98\x80.example/", "", nullptr},
      {"/relative/path", "", nullptr},
  };
  for (const auto& c : cases) {
    auto url = platform::parse_url(c.address);
    if (!c.host) {
      EXPECT_FALSE(url.ok()) << c.address << " read as host " << (url ? url->host : "");
      continue;
    }
    ASSERT_TRUE(url.ok()) << c.address << ": " << url.error().message;
    EXPECT_EQ(url->text, c.address);
    EXPECT_EQ(url->scheme, c.scheme) << c.address;
    EXPECT_EQ(url->host, c.host) << c.address;
  }
}

TEST(Url, CanonicalHostsReadAsThemselves) {
  for (const char* host :
       {"localhost", "127.0.0.1", "[::1]", "[2001:db8::1:0:0:1]", "xn--bcher-kva.example", "a_b.example"}) {
    auto again = platform::parse_web_host(host);
    ASSERT_TRUE(again.ok()) << host;
    EXPECT_EQ(*again, host);
  }
}

}  // namespace

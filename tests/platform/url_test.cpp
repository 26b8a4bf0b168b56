// Web addresses read as the web engine reads them: the scheme and host that the navigation
// guard, the updater and the account commands decide on, and why an address does not parse.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "platform/url.h"
#include "platform/url_host.h"

namespace {

struct Case {
  const char* address;
  const char* scheme_or_error;  // the scheme, or the failure text
  const char* host;
};

std::string outcome(const platform::Result<platform::Url>& url) {
  return url ? url->scheme + " " + url->host : url.error().message;
}

void expect_read(std::span<const Case> cases) {
  for (const Case& c : cases) {
    auto url = platform::parse_url(c.address);
    EXPECT_EQ(outcome(url), std::string(c.scheme_or_error) + " " + c.host) << c.address;
    if (url) {
      EXPECT_EQ(url->text, c.address);
    }
  }
}

TEST(Url, SchemeAndHost) {
  const Case cases[] = {
      {"HTTPS://Example.org/a?b#c", "https", "example.org"},
      {"https://user:pw@example.org:8443/x", "https", "example.org"},
      {"  https://example.org/a b\t\n  ", "https", "example.org"},
      {"http:example.org/x", "http", "example.org"},
      {"http:\\\\example.org\\x", "http", "example.org"},
      {"https://%65xample.org", "https", "example.org"},
      {"https://B\xc3\xbc" "cher.example/", "https", "xn--bcher-kva.example"},
      {"https://example.org.", "https", "example.org."},
      {"http://0x7f.1/", "http", "127.0.0.1"},
      {"http://2130706433", "http", "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:5173/", "http", "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "http", "[1:0:0:2::3]"},
      {"http://[::ffff:192.168.0.1]/", "http", "[::ffff:c0a8:1]"},
      {"kavra://localhost/docs/index.html#/x", "kavra", "localhost"},
      {"foo://", "foo", ""},
      {"file:///etc/passwd", "file", ""},
      {"file://localhost/etc/passwd", "file", ""},
      {"file://server/share", "file", "server"},
      {"mailto:someone@example.org", "mailto", ""},
      {"about:blank", "about", ""},
      {"data:text/plain,a b", "data", ""},
      {"javascript:alert(1)", "javascript", ""},
  };
  expect_read(cases);
}

// The host a guard decides on is the host the engine connects to, however the address hides it.
TEST(Url, HostsAreReadAsTheEngineReadsThem) {
  const Case cases[] = {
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
      {"http://127\u30020\u30020\u30021/", "http", "127.0.0.1"},  // ideographic full stops
      {"http://\xF0\x9F\x98\x80.example/", "http", "xn--e28h.example"},  // UTS #46 keeps emoji
      {"http://0177.0.0.1./", "http", "127.0.0.1"},
      {"http://127.0.0.1.evil.example/", "http", "127.0.0.1.evil.example"},
      {"http://[0:0::1]:8080/", "http", "[::1]"},
      {"http://[::FFFF:127.0.0.1]/", "http", "[::ffff:7f00:1]"},
      {"https://localhost:65535/", "https", "localhost"},
      {"ws://LocalHost:5173/", "ws", "localhost"},
      {"kavra://localhost/docs/index.html", "kavra", "localhost"},
  };
  expect_read(cases);
}

TEST(Url, FailureTexts) {
  const Case cases[] = {
      {"/relative", "relative URL without a base", ""},
      {"example.org/terms", "relative URL without a base", ""},
      {"", "relative URL without a base", ""},
      {"1http://example.org", "relative URL without a base", ""},
      {"https://", "empty host", ""},
      {"https:///", "empty host", ""},
      {"https://user@/x", "empty host", ""},
      {"https://:443/", "empty host", ""},
      {"foo://:1/", "empty host", ""},
      {"https://%C2%AD/", "empty host", ""},
      {"https://example.org:99999/", "invalid port number", ""},
      {"https://example.org:8x/", "invalid port number", ""},
      {"http://localhost:65536/", "invalid port number", ""},
      {"foo://h:-1", "invalid port number", ""},
      {"http://1.2.3.256/", "invalid IPv4 address", ""},
      {"http://256.0.0.1/", "invalid IPv4 address", ""},
      {"http://1.2.3.4.5/", "invalid IPv4 address", ""},
      {"http://example.09/", "invalid IPv4 address", ""},
      {"http://4294967296/", "invalid IPv4 address", ""},
      {"https://[::1/", "invalid IPv6 address", ""},
      {"https://[::1::2]/", "invalid IPv6 address", ""},
      {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address", ""},
      {"https://[::1.2.3.04]/", "invalid IPv6 address", ""},
      {"foo://[zz]/", "invalid IPv6 address", ""},
      {"https://exa mple.org/", "invalid domain character", ""},
      {"https://a<b/", "invalid domain character", ""},
      {"https://a%25b/", "invalid domain character", ""},
      {"http://evil%2Fexample/", "invalid domain character", ""},
      {"http://%00localhost/", "invalid domain character", ""},
      {"foo://a b/", "invalid domain character", ""},
      {"file://a^b/x", "invalid domain character", ""},
      {"https://xn--a.example/", "invalid international domain name", ""},
      {"https://a\xe2\x80\x8d" "b.example/", "invalid international domain name", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(platform::parse_url(c.address)), c.scheme_or_error) << c.address;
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

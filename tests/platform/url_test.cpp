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

// Each address written out as expected, and that reads as itself again.
void expect_written(std::span<const std::pair<const char*, const char*>> cases) {
  for (const auto& [address, written] : cases) {
    auto url = platform::parse_url(address);
    ASSERT_TRUE(url.ok()) << written;
    EXPECT_EQ(url->serialized(), written) << written;
    auto again = platform::parse_url(url->serialized());
    ASSERT_TRUE(again.ok()) << written;
    EXPECT_EQ(again->serialized(), written) << written;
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
      // A name that maps to nothing fails where the mapping runs, not as a missing host.
      {"https://%C2%AD/", "invalid international domain name", ""},
      {"https://\xc2\xad\xc2\xad/", "invalid international domain name", ""},
      // An "xn--" label that decodes to nothing, to plain ASCII, or to another "xn--" label.
      {"http://xn--/", "invalid international domain name", ""},
      {"http://XN--.example/", "invalid international domain name", ""},
      {"http://a.xn--/", "invalid international domain name", ""},
      {"http://\xef\xbd\x98\xef\xbd\x8e--/", "invalid international domain name", ""},  // full-width "xn"
      {"http://xn--abc-/", "invalid international domain name", ""},
      {"http://xn--xn--a-ecp.example/", "invalid international domain name", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(platform::parse_url(c.address)), c.scheme_or_error) << c.address;
}

// An address broken in several places fails on the part the URL Standard reads first: user info
// never fails; a missing host fails in the authority; the host is read when its end is met,
// before the port; inside the host the international-name processing comes before the
// characters no host may hold, and both before the IPv4 reading.
TEST(Url, TheFirstBrokenPartNamesTheFailure) {
  const Case cases[] = {
      {"http://exa mple.org:99999/", "invalid domain character", ""},
      {"http://exa mple.org:8x/", "invalid domain character", ""},
      {"https://a b@exa<mple:1x/", "invalid domain character", ""},
      {"http://a%zz:x/", "invalid domain character", ""},
      {"foo://a b:99999/", "invalid domain character", ""},
      {"file://exa mple:99/x", "invalid domain character", ""},
      {"http://1.2.3.256:99999/", "invalid IPv4 address", ""},
      {"http://1.2.3.4.5:-1/", "invalid IPv4 address", ""},
      {"http://[::1::2]:99999/", "invalid IPv6 address", ""},
      {"http://[::1:99999/", "invalid IPv6 address", ""},
      {"http://[::1]x:8x/", "invalid IPv6 address", ""},
      {"foo://[zz]:x/", "invalid IPv6 address", ""},
      {"http://xn--:99999/", "invalid international domain name", ""},
      {"http://xn--a.exa mple:1x/", "invalid international domain name", ""},
      {"http://a<b.xn--:x/", "invalid international domain name", ""},
      {"http://09.xn--:1/", "invalid international domain name", ""},
      {"http://%C2%AD:65536/", "invalid international domain name", ""},
      {"http://a b.09/", "invalid domain character", ""},
      {"http://%25.1:1x/", "invalid domain character", ""},
      {"http://user@:99999/", "empty host", ""},
      {"http://user@/:99999", "empty host", ""},
      {"https://a@b@:1x/", "empty host", ""},
      {"http:///:x", "empty host", ""},
      {"foo://:x/", "empty host", ""},
      {"http://u:p@1.2.3.999.%zz:99999x/", "invalid domain character", ""},
      {"http://u@@xn--.a b.999:x/", "invalid international domain name", ""},
      {"http://xn--.1/", "invalid international domain name", ""},
      {"file://xn--:1/", "invalid international domain name", ""},
      {"foo://u@[::1:x/", "invalid IPv6 address", ""},
      {"http://xn--ls8h:8x/", "invalid port number", ""},
      {"http://localhost:65536x/", "invalid port number", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(platform::parse_url(c.address)), c.scheme_or_error) << c.address;
}

// Every part the rules read: user info to the last "@" and split at its first ":", the port
// only when it is not the scheme's default, the path with its dot segments resolved.
TEST(Url, PartsOfAnAddress) {
  struct Parts {
    const char* address;
    const char* username;
    const char* password;
    const char* host;
    int port;  // -1: none
    const char* path;
    const char* query;     // nullptr: none
    const char* fragment;  // nullptr: none
  } cases[] = {
      {"https://user:pw@Example.org:8443/a/../b/./c?q=1#frag", "user", "pw", "example.org", 8443, "/b/c", "q=1", "frag"},
      {"http://127.0.0.1:1@evil.example:9/42", "127.0.0.1", "1", "evil.example", 9, "/42", nullptr, nullptr},
      {"http://a@b:c:d@host/", "a%40b", "c%3Ad", "host", -1, "/", nullptr, nullptr},
      {"http://h:80/", "", "", "h", -1, "/", nullptr, nullptr},
      {"https://h:80", "", "", "h", 80, "/", nullptr, nullptr},
      {"ws://h:443/x", "", "", "h", 443, "/x", nullptr, nullptr},
      {"http://h:/x", "", "", "h", -1, "/x", nullptr, nullptr},
      {"http://h:0008080", "", "", "h", 8080, "/", nullptr, nullptr},
      {"http:\\\\h\\a\\b", "", "", "h", -1, "/a/b", nullptr, nullptr},
      {"http://h/%2e%2E/a/.%2E", "", "", "h", -1, "/", nullptr, nullptr},
      {"http://h?q#f", "", "", "h", -1, "/", "q", "f"},
      {"http://h#a?b", "", "", "h", -1, "/", nullptr, "a?b"},
      {"foo://u@h:9", "u", "", "h", 9, "", nullptr, nullptr},
      {"foo:/a/./b/..", "", "", "", -1, "/a/", nullptr, nullptr},
      {"mailto:x@y?subject=1", "", "", "", -1, "x@y", "subject=1", nullptr},
      {"file:///C:/x/../..", "", "", "", -1, "/C:/", nullptr, nullptr},
      {"file://C|/x", "", "", "", -1, "/C:/x", nullptr, nullptr},
      {"file://server/share", "", "", "server", -1, "/share", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto url = platform::parse_url(c.address);
    ASSERT_TRUE(url.ok()) << c.address << ": " << url.error().message;
    EXPECT_EQ(url->username, c.username) << c.address;
    EXPECT_EQ(url->password, c.password) << c.address;
    EXPECT_EQ(url->host, c.host) << c.address;
    EXPECT_EQ(url->port ? *url->port : -1, c.port) << c.address;
    EXPECT_EQ(url->path, c.path) << c.address;
    EXPECT_EQ(url->query.value_or("(none)"), c.query ? c.query : "(none)") << c.address;
    EXPECT_EQ(url->fragment.value_or("(none)"), c.fragment ? c.fragment : "(none)") << c.address;
  }
  EXPECT_EQ(platform::parse_url("http://h/")->port_or_default(), 80);
  EXPECT_EQ(platform::parse_url("wss://h:1/")->port_or_default(), 1);
  EXPECT_FALSE(platform::parse_url("foo://h/")->port_or_default().has_value());
}

// What an address shows in a message: the user info the rules find is gone, also from an
// address that fails further on.
TEST(Url, WithoutUserInfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@example.org/x", "https://example.org/x"},
      {"http://a@b:c@evil.example:1/x?y@z#@", "http://evil.example:1/x?y@z#@"},
      {"https://example.org/a@b?c@d", "https://example.org/a@b?c@d"},
      {" https://u:p@h.example\n", "https://h.example"},
      {"https://u:p@exa mple.org:99999/", "https://exa mple.org:99999/"},
      {"https://u:p@", "https://"},
      {"http:\\\\u:p@h\\x", "http:\\\\h\\x"},
      {"HTTPS:u:p@h", "HTTPS:h"},
      {"foo://u:p@h/", "foo://h/"},
      {"mailto:u:p@h", "mailto:u:p@h"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(platform::without_user_info(address), shown) << address;
}

TEST(Url, CanonicalHostsReadAsThemselves) {
  for (const char* host :
       {"localhost", "127.0.0.1", "[::1]", "[2001:db8::1:0:0:1]", "xn--bcher-kva.example", "a_b.example"}) {
    auto again = platform::parse_web_host(host);
    ASSERT_TRUE(again.ok()) << host;
    EXPECT_EQ(*again, host);
  }
}

// Path, query and fragment are percent-encoded as browsers encode them, each by its own set:
// controls, DEL and bytes past ASCII (each byte, UTF-8 or not) everywhere; a space, '"', "<" and
// ">" outside an opaque path; "`", "{", "}" in a path; "`" in a fragment; "'" only in the query
// of a special address. What is written out is encoded already, so reading it again changes
// nothing: "%" is never encoded, and an escape is never decoded.
TEST(Url, PathQueryAndFragmentArePercentEncoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/la\x01nd?\x7f#\x1f.", "http://h/la%01nd?%7F#%1F."},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
      {"http://h/caf\xc3\xa9?\xc3\xa9#\xc3\xa9", "http://h/caf%C3%A9?%C3%A9#%C3%A9"},
      {"http://h/\xff\x80?\xfe", "http://h/%FF%80?%FE"},
      {"http://h/\"<>`{}^|'[]?\"<>`{}^|'[]#\"<>`{}^|'[]",
       "http://h/%22%3C%3E%60%7B%7D^|'[]?%22%3C%3E`{}^|%27[]#%22%3C%3E%60{}^|'[]"},
      {"https://h/%41%zz%?%20%2B+%#%25%", "https://h/%41%zz%?%20%2B+%#%25%"},
      {"http://h/a%2fb/%2e/c%2E%2e/../d", "http://h/a%2fb/d"},
      {"http://h/a\\b c?d\\e", "http://h/a/b%20c?d\\e"},
      {"ws://h/?'", "ws://h/?%27"},
      {"file:///a b?'", "file:///a%20b?%27"},
      {"foo://h/a b`\\?' \x01#`", "foo://h/a%20b%60\\?'%20%01#%60"},
      {"mailto:a b\x01\xc3\xa9\"?' \"#`", "mailto:a b%01%C3%A9\"?'%20%22#%60"},
  };
  expect_written(cases);
  // A reference read against a base is encoded the same way, where it lands.
  auto base = platform::parse_url("http://h/a/b?q#f");
  ASSERT_TRUE(base.ok());
  for (const auto& [reference, written] : {std::pair{"c d\x01", "http://h/a/c%20d"}, std::pair{"?x y'", "http://h/a/b?x%20y%27"},
                                           std::pair{"#\x7f ", "http://h/a/b?q#%7F"}}) {
    auto url = platform::parse_url(reference, *base);
    ASSERT_TRUE(url.ok()) << written;
    EXPECT_EQ(url->serialized(), written) << written;
  }
}

// Whether an address stands on its own, or is read against a base (a redirect's Location).
TEST(Url, SchemeOrRelative) {
  for (const char* text : {"http://a/", "HTTPS:x", "mailto:a@b", "a+b-c.d:x", " \thttp://a/", "ftp:"})
    EXPECT_TRUE(platform::has_scheme(text)) << text;
  for (const char* text : {"/x", "//host/x", "\\\\host/x", "x", "1x:y", "-x:y", "?a:b", "#x:y", "a/b:c", ""})
    EXPECT_FALSE(platform::has_scheme(text)) << text;
}

// A reference read against a base as browsers read a redirect's Location or a link: under the
// base's own special scheme "http:x" and "http:/x" are still paths on the base's origin, two
// slashes either way round name a host, and the result written out reads as itself again.
TEST(Url, ReferencesReadAgainstABase) {
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;  // the address written out, or the failure text
  } cases[] = {
      {"http://h.example:8080/a/b?q#f", "http:/other.example:9/land", "http://h.example:8080/other.example:9/land"},
      {"http://h.example:8080/a/b?q#f", "http:land", "http://h.example:8080/a/land"},
      {"http://h.example:8080/a/b?q#f", "HTTP:LAND", "http://h.example:8080/a/LAND"},
      {"http://h.example:8080/a/b?q#f", "http:", "http://h.example:8080/a/b?q"},
      {"http://h.example:8080/a/b?q#f", "land", "http://h.example:8080/a/land"},
      {"http://h.example:8080/a/b?q#f", " land\t", "http://h.example:8080/a/land"},
      {"http://h.example:8080/a/b?q#f", "./c/../d", "http://h.example:8080/a/d"},
      {"http://h.example:8080/a/b?q#f", "../../../c", "http://h.example:8080/c"},
      {"http://h.example:8080/a/b?q#f", "/x?y#z", "http://h.example:8080/x?y#z"},
      {"http://h.example:8080/a/b?q#f", "\\x", "http://h.example:8080/x"},
      {"http://h.example:8080/a/b?q#f", "?z", "http://h.example:8080/a/b?z"},
      {"http://h.example:8080/a/b?q#f", "#g", "http://h.example:8080/a/b?q#g"},
      {"http://h.example:8080/a/b?q#f", "", "http://h.example:8080/a/b?q"},
      {"http://h.example:8080/a/b?q#f", "//other.example/x", "http://other.example/x"},
      {"http://h.example:8080/a/b?q#f", "/\\other.example:9/x", "http://other.example:9/x"},
      {"http://h.example:8080/a/b?q#f", "\\\\other.example/x", "http://other.example/x"},
      {"http://h.example:8080/a/b?q#f", "http:\\\\other.example\\x", "http://other.example/x"},
      {"http://h.example:8080/a/b?q#f", "http://other.example\\@h.example/x", "http://other.example/@h.example/x"},
      {"http://h.example:8080/a/b?q#f", "https:/x", "https://x/"},
      {"http://h.example:8080/a/b?q#f", "https:x", "https://x/"},
      {"http://h.example:8080/a/b?q#f", "ftp:x", "ftp://x/"},
      {"http://h.example:8080/a/b?q#f", "mailto:a@b", "mailto:a@b"},
      {"http://h.example:8080/a/b?q#f", "http://[bad/x", "invalid IPv6 address"},
      {"http://h.example:8080/a/b?q#f", "//:9/x", "empty host"},
      {"http://h.example:8080/a/b?q#f", "http:///x", "http://x/"},
      {"http://u:p@h.example/a", "/x", "http://u:p@h.example/x"},
      {"http://u:p@h.example/a", "//h2.example/x", "http://h2.example/x"},
      {"https://h.example:443/a/", "b", "https://h.example/a/b"},
      {"https://h.example", "x", "https://h.example/x"},
      {"https://[::1]:8443/a", "b", "https://[::1]:8443/b"},
      {"mailto:x@y", "z", "relative URL without a base"},
      {"file:///a/b", "c", "relative URL without a base"},
      {"foo://h.example/a", "b", "relative URL without a base"},
      {"file:///a/b", "https://h.example/x", "https://h.example/x"},
  };
  for (const Case& c : cases) {
    auto base = platform::parse_url(c.base);
    ASSERT_TRUE(base.ok()) << c.base;
    auto url = platform::parse_url(c.reference, *base);
    std::string name = std::string(c.reference) + " against " + c.base;
    EXPECT_EQ(url ? url->serialized() : url.error().message, c.expected) << name;
    if (!url) continue;
    EXPECT_EQ(url->text, c.reference) << name;
    auto again = platform::parse_url(url->serialized());
    ASSERT_TRUE(again.ok()) << name;
    EXPECT_EQ(again->serialized(), url->serialized()) << name;
  }
}

// An address written out reads as itself again, also where its path could pass for a host.
TEST(Url, SerializedReadsAsItself) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://u:p@Example.org:8443/a/../b?q=1#f", "https://u:p@example.org:8443/b?q=1#f"},
      {"http://h:80", "http://h/"},
      {"http://:pw@h/", "http://:pw@h/"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"mailto:x@y?subject=1", "mailto:x@y?subject=1"},
      {"foo:/.//x", "foo:/.//x"},
      {"foo://h:9/x", "foo://h:9/x"},
      {"foo://H\xC3\x84\x04:", "foo://h%c3%84%04"},  // a control character ends the host
  };
  expect_written(cases);
}

}  // namespace

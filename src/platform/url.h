// Web addresses: the parts the program decides on (scheme and host), read the way browsers
// read an address on its own (the URL Standard without a base address), so that the program
// and the web view agree on where an address leads. Tabs and line breaks inside the address
// are dropped; in an http, https, ws, wss, ftp or file address "\" counts as "/" and user info
// runs to the last "@" of the authority ("http://evil.example\@localhost/" is on
// "evil.example"). Schemes and host names come back in lower case; hosts are read by
// platform/url_host.h: international names in their ASCII form ("xn--..."), IPv4 hosts in
// dotted decimal ("0x7f.1" is "127.0.0.1"), IPv6 hosts compressed between brackets.
//
//   auto url = platform::parse_url("HTTPS://Example.org/a?b#c");  // {"https", "example.org"}
//
// A failure says why in the usual wording of URL parsers: "relative URL without a base",
// "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "invalid international domain name".
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

struct Url {
  std::string text;    // the address as given
  std::string scheme;  // lower case
  std::string host;    // lower case; empty when the address has none (mailto:, data:, about:)
};

Result<Url> parse_url(std::string_view text);

}  // namespace platform

// Web addresses: the parts the program decides on (scheme and host). Schemes and host names
// come back in lower case. The host of an http, https, ws, wss, ftp or file address is read by
// the rules the web engine loads it by (platform/url_host.h): tabs and line breaks inside the
// address are dropped, "\" counts as "/", user info runs to the last "@" of the authority
// ("http://evil.example\@localhost/" is on "evil.example"). Other addresses are parsed by
// libcurl's URL parser.
//
//   auto url = platform::parse_url("HTTPS://Example.org/a?b#c");  // {"https", "example.org"}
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

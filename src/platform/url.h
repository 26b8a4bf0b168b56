// Web addresses: the parts the program decides on (scheme and host), parsed by libcurl's URL
// parser. Schemes and host names come back in lower case.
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

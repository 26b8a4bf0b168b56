// The host of a web address read the way a browser engine reads it (the URL Standard's host
// parser), so that a decision about the host is made on the host the engine will connect to.
//
//   platform::parse_web_host("%6C%6Fcalhost")   // "localhost"
//   platform::parse_web_host("0x7f.1")          // "127.0.0.1"
//   platform::parse_web_host("[0:0::1]")        // "[::1]"
//   platform::parse_web_host("ＬＯＣＡＬＨＯＳＴ")  // "localhost" (international names by UTS #46)
//
// parse_web_host reads the host of an http, https, ws, wss, ftp or file address: the text is
// percent-decoded and read as UTF-8, mapped to its ASCII form by UTS #46 (ICU; lower case,
// punycode), and then read as an IPv4 address when its last label is a number. IPv4 and IPv6
// addresses come back in their canonical writing, IPv6 between brackets.
//
// parse_opaque_host reads the host of any other address ("kavra://localhost/"): an IPv6
// address between brackets as above, otherwise the text as written, in lower case, with
// control characters and bytes past ASCII percent-encoded.
//
// A host the engine would refuse is an error, in the usual wording of URL parsers: "empty
// host", "invalid domain character", "invalid international domain name", "invalid IPv4
// address", "invalid IPv6 address". The checks run in the URL Standard's order: the
// international-name processing first (a name it maps to nothing, such as a lone soft hyphen,
// or an "xn--" label that does not decode, fails there), then the characters no host may hold,
// then the IPv4 reading.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

Result<std::string> parse_web_host(std::string_view text);
Result<std::string> parse_opaque_host(std::string_view text);

}  // namespace platform

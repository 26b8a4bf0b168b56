// Small text conversions with fixed rules.
//
//   platform::utf8_lossy("a\xffb")   == "a\uFFFDb"    // each maximal invalid part becomes U+FFFD
//   platform::debug_quoted("a\"b\n") == "\"a\\\"b\\n\"" // double quotes, backslash escapes
#pragma once

#include <string>
#include <string_view>

namespace platform {

bool is_valid_utf8(std::string_view text);

// Valid UTF-8, with every maximal invalid sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view text);

// The text in double quotes, with \" \\ \n \r \t \0 and \u{..} for the other control
// characters. The input is taken as UTF-8 (lossily).
std::string debug_quoted(std::string_view text);

}  // namespace platform

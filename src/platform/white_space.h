// Unicode white space at the ends of a text.
//
//   std::string_view email = platform::trim_white_space(" \tme@example.com\u3000");
//
// White space is every character with the Unicode White_Space property (tab, line feed,
// vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Characters inside the text and letter case stay as
// they are. Bytes that are not valid UTF-8 are never white space.
#pragma once

#include <string_view>

namespace platform {

bool is_white_space(char32_t c);

// The text without the white space at both of its ends (a view into `text`).
std::string_view trim_white_space(std::string_view text);

}  // namespace platform

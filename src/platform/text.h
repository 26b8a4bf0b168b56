// UTF-8 checks and the debug form of a text (lossy reading of bytes: platform/percent_decoding.h).
//
//   platform::debug_quoted("a\"b\n") == "\"a\\\"b\\n\""   // double quotes, backslash escapes
#pragma once

#include <string>
#include <string_view>

namespace platform {

bool is_valid_utf8(std::string_view text);

// The text in double quotes, with \" \\ \n \r \t \0 and \u{..} for the other control
// characters. The input is taken as UTF-8 (lossily).
std::string debug_quoted(std::string_view text);

}  // namespace platform

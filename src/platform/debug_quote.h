// debug_quote: a text as it is shown inside an error message when it failed a check — between
// double quotes, with double quotes, backslashes and control characters escaped:
//   debug_quote("a\"b\n")   == R"("a\"b\n")"
//   debug_quote("\x1b")     == R"("\u{1b}")"
// \t, \r, \n and \0 keep their short forms; what is not printable (controls, format and
// private-use characters, unassigned code points, separators other than the space) and what
// extends the character before it (combining marks, variation selectors) is written \u{hex}.
// Everything else, non-ASCII letters included, stays as it is. A byte that is not UTF-8 is
// shown as U+FFFD. The rule is the JSON reader's (json::debug_quoted).
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string debug_quote(std::string_view text);

}  // namespace platform

// debug_quote: a text as it is shown inside an error message when it failed a check — between
// double quotes, with double quotes, backslashes and control characters escaped:
//   debug_quote("a\"b\n")   == R"("a\"b\n")"
//   debug_quote("\x1b")     == R"("\u{1b}")"
// \t, \r, \n and \0 keep their short forms; other controls (U+0000-U+001F, U+007F-U+009F) and
// a few invisible characters (soft hyphen, zero-width and direction marks) are written \u{hex}.
// Everything else, non-ASCII letters included, stays as it is. A byte that is not UTF-8 is
// shown as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string debug_quote(std::string_view text);

}  // namespace platform

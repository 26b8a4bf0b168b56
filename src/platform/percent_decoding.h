// Percent-decoding of URL paths, and the lossy reading of bytes as UTF-8.
//
//   std::string path = platform::utf8_lossy(platform::percent_decode(raw));
//
// percent_decode turns every "%" followed by two hex digits into that byte and keeps anything
// else as written (a lone "%" too; "+" stays "+"). utf8_lossy replaces each ill-formed part of
// its input by U+FFFD, one per maximal ill-formed subpart, as the Unicode standard recommends.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string percent_decode(std::string_view text);
std::string utf8_lossy(std::string_view bytes);

}  // namespace platform

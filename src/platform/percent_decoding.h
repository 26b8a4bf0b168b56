// Percent-decoding of URL paths, and the lossy reading of bytes as UTF-8.
//
//   std::string path = platform::utf8_lossy(platform::percent_decode(raw));
//
// percent_decode turns every "%" followed by two hex digits into that byte and keeps anything
// else as written (a lone "%" too; "+" stays "+"). utf8_lossy replaces each ill-formed part of
// its input by U+FFFD, one per maximal ill-formed subpart, as the Unicode standard recommends.
//
// percent_decoded_header reads a request header that carries percent-encoded UTF-8 text (the
// target path of a raw write): only visible ASCII and tabs may be sent, and the decoded bytes
// must be valid UTF-8. Its error says which rule failed: "failed to convert header to a str",
// or the UTF-8 check's text ("invalid utf-8 sequence of 1 bytes from index 3").
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

std::string percent_decode(std::string_view text);
std::string utf8_lossy(std::string_view bytes);
Result<std::string> percent_decoded_header(std::string_view value);

}  // namespace platform

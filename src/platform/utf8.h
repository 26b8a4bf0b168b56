// Turning bytes from the outside (a child's output, a file) into UTF-8 text.
//
//   std::string text = platform::from_utf8_lossy(bytes);
//
// Each ill-formed sequence becomes one U+FFFD; a sequence is cut at the longest prefix that
// could still have begun a valid character (the Unicode "maximal subpart" practice), so
// "\xF0\x9F\x98" followed by "A" gives one U+FFFD then "A".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

std::string from_utf8_lossy(std::span<const std::uint8_t> bytes);
std::string from_utf8_lossy(std::string_view bytes);

// Length of the valid UTF-8 character at the start of `bytes`, or 0 with `invalid_length` set
// to the number of bytes the ill-formed sequence takes (at least 1). `bytes` must not be empty.
std::size_t utf8_char_length(std::span<const std::uint8_t> bytes, std::size_t& invalid_length);

}  // namespace platform

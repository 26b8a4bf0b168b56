/*
 * Walks the bytes one character at a time: utf8_char_length gives the length of the valid
 * character at the front, and from_utf8_lossy copies it unchanged; for an ill-formed sequence it
 * appends one U+FFFD and skips the bytes that utf8_char_length reports.
 */
#include "platform/utf8.h"

namespace platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The allowed range of the second byte depends on the first (no overlongs, no surrogates,
// nothing past U+10FFFF); later bytes are plain continuation bytes.
bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

std::size_t sequence_length(std::uint8_t first) {
  if (first < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and F5 and above lie past U+10FFFF, so no character
  // starts with them.
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::size_t utf8_char_length(std::span<const std::uint8_t> bytes, std::size_t& invalid_length) {
  const std::size_t need = sequence_length(bytes[0]);
  invalid_length = 1;
  if (need == 0) return 0;
  for (std::size_t i = 1; i < need; ++i) {
    // An input that ends inside a character is ill-formed too, and it keeps the prefix counted so
    // far.
    if (i >= bytes.size()) return 0;
    const bool ok = i == 1 ? second_byte_ok(bytes[0], bytes[1]) : is_continuation(bytes[i]);
    if (!ok) return 0;
    // This grows with each accepted byte, so a failure reports the maximal subpart: F0 9F 98 41
    // stops at 41 with invalid_length 3.
    invalid_length = i + 1;
  }
  return need;
}

std::string from_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid = 0;
    const std::size_t n = utf8_char_length(bytes.subspan(i), invalid);
    if (n == 0) {
      text += kReplacement;
      // invalid is at least 1, so the loop always advances.
      i += invalid;
    } else {
      text.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return text;
}

std::string from_utf8_lossy(std::string_view bytes) {
  return from_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace platform

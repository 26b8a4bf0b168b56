/*
 * Trims Unicode white space from both ends of UTF-8 text and returns a view into it. Characters
 * are decoded forward from the front and backward from the back. Trimming stops at the first
 * character that is not white space or does not decode.
 */
#include "platform/white_space.h"

#include <cstddef>
#include <optional>

namespace platform {
namespace {

struct Decoded {
  char32_t c;
  std::size_t length;
};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The character that starts at `at`, when a well-formed sequence starts there.
std::optional<Decoded> decode_at(std::string_view s, std::size_t at) {
  auto lead = static_cast<unsigned char>(s[at]);
  // Only the lead byte's bit pattern is checked, not overlong or surrogate forms; continuation
  // bytes and F8..FF give 0.
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || at + n > s.size()) return std::nullopt;
  char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[at + k]);
    if (!is_continuation(b)) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  return Decoded{c, n};
}

// The character that ends just before `end`.
std::optional<Decoded> decode_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  // Steps back to the nearest byte that is not a continuation byte, looking at most four bytes
  // back.
  while (start > 0 && end - start < 4) {
    --start;
    if (!is_continuation(static_cast<unsigned char>(s[start]))) break;
  }
  auto d = decode_at(s, start);
  // The sequence found must end exactly at end, so a stray continuation byte or a cut-off sequence
  // is not trimmed.
  if (!d || start + d->length != end) return std::nullopt;
  return d;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    auto d = decode_at(text.substr(0, end), begin);
    if (!d || !is_white_space(d->c)) break;
    begin += d->length;
  }
  while (end > begin) {
    auto d = decode_before(text.substr(begin), end - begin);
    if (!d || !is_white_space(d->c)) break;
    end -= d->length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace platform

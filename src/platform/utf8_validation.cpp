#include "platform/utf8_validation.h"

#include <cstring>

namespace platform {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Width of the character a lead byte starts; 0 for a byte that never starts one.
std::size_t width_of(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the byte after a lead byte: it excludes overlong forms, surrogates
// and code points above U+10FFFF.
bool second_byte_fits(std::uint8_t lead, std::uint8_t b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return is_continuation(b);
  }
}

// The length of the valid character at `at`, or the error found there.
std::optional<Utf8Error> check_one(std::span<const std::uint8_t> s, std::size_t at, std::size_t& width) {
  width = width_of(s[at]);
  if (width == 0) return Utf8Error{at, 1};
  for (std::size_t k = 1; k < width; ++k) {
    if (at + k >= s.size()) return Utf8Error{at, std::nullopt};
    bool fits = k == 1 ? second_byte_fits(s[at], s[at + 1]) : is_continuation(s[at + k]);
    if (!fits) return Utf8Error{at, k};
  }
  return std::nullopt;
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] < 0x80) {  // the common case: plain ASCII, passed eight bytes at a time
      std::uint64_t word;
      while (at + sizeof word <= bytes.size() && (std::memcpy(&word, bytes.data() + at, sizeof word), !(word & kHighBits)))
        at += sizeof word;
      if (at < bytes.size() && bytes[at] < 0x80) ++at;
      continue;
    }
    std::size_t width = 0;
    if (auto bad = check_one(bytes, at, width)) return bad;
    at += width;
  }
  return std::nullopt;
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  return check_utf8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Utf8Text> checked_utf8(std::string& bytes) {
  if (check_utf8(bytes)) return std::nullopt;
  return Utf8Text(std::move(bytes));
}

std::string utf8_replacing_bad(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    auto bad = check_utf8(bytes);
    if (!bad) {
      out += bytes;
      break;
    }
    out += bytes.substr(0, bad->valid_up_to);
    out += "\xEF\xBF\xBD";
    std::size_t skip = bad->error_len ? bad->valid_up_to + *bad->error_len : bytes.size();
    bytes.remove_prefix(skip);
  }
  return out;
}

std::string utf8_replacing_bad(std::span<const std::uint8_t> bytes) {
  return utf8_replacing_bad(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace platform

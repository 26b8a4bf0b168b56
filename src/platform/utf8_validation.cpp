#include "platform/utf8_validation.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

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

// The first bad sequence at or after `from`, a character start with only valid bytes before
// it: the slow walk, character by character, that says exactly what went wrong where.
std::optional<Utf8Error> first_error(std::span<const std::uint8_t> bytes, std::size_t from) {
  for (std::size_t at = from; at < bytes.size();) {
    std::size_t width = 0;
    if (auto bad = check_one(bytes, at, width)) return bad;
    at += width;
  }
  return std::nullopt;
}

// The walk that finds out whether bytes are UTF-8 at all: a table-driven automaton (its states
// stored as shifts, so that one step is a load, a shift and a mask), with runs of ASCII passed
// 32 bytes at a time. Errors are then located by first_error.
enum : unsigned {
  kAccept = 0,    // between characters
  kReject = 6,    // a bad sequence was seen
  kTail1 = 12,    // one continuation byte to go
  kTail2 = 18,    // two to go
  kTail3 = 24,    // three to go
  kAfterE0 = 30,  // E0: the next byte is A0..BF (no overlong forms)
  kAfterED = 36,  // ED: 80..9F (no surrogates)
  kAfterF0 = 42,  // F0: 90..BF (no overlong forms)
  kAfterF4 = 48,  // F4: 80..8F (nothing above U+10FFFF)
};
constexpr unsigned kStateMask = 63;
constexpr std::size_t kBlock = 64;  // bytes between looks for a rejection

constexpr unsigned next_state(unsigned state, unsigned b) {
  const bool tail = b >= 0x80 && b <= 0xBF;
  switch (state) {
    case kAccept:
      if (b < 0x80) return kAccept;
      if (b >= 0xC2 && b <= 0xDF) return kTail1;
      if (b == 0xE0) return kAfterE0;
      if (b == 0xED) return kAfterED;
      if (b >= 0xE1 && b <= 0xEF) return kTail2;
      if (b == 0xF0) return kAfterF0;
      if (b == 0xF4) return kAfterF4;
      if (b >= 0xF1 && b <= 0xF3) return kTail3;
      return kReject;
    case kTail1: return tail ? kAccept : kReject;
    case kTail2: return tail ? kTail1 : kReject;
    case kTail3: return tail ? kTail2 : kReject;
    case kAfterE0: return b >= 0xA0 && b <= 0xBF ? kTail1 : kReject;
    case kAfterED: return b >= 0x80 && b <= 0x9F ? kTail1 : kReject;
    case kAfterF0: return b >= 0x90 && b <= 0xBF ? kTail2 : kReject;
    case kAfterF4: return b >= 0x80 && b <= 0x8F ? kTail2 : kReject;
    default: return kReject;
  }
}

// For each byte, the next state of every state, each in the 6 bits its own value shifts to.
constexpr std::array<std::uint64_t, 256> kTable = [] {
  std::array<std::uint64_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned state = kAccept; state <= kAfterF4; state += 6)
      table[b] |= static_cast<std::uint64_t>(next_state(state, b)) << state;
  return table;
}();

// Whether the next N eight-byte words are all ASCII.
template <int N>
bool plain_ascii(const std::uint8_t* p) {
  std::uint64_t any = 0;
  for (int i = 0; i < N; ++i) {
    std::uint64_t word;
    std::memcpy(&word, p + i * sizeof word, sizeof word);
    any |= word;
  }
  return (any & 0x8080808080808080u) == 0;
}

// The whole walk on one thread.
std::optional<Utf8Error> check_walk(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  std::size_t valid_to = 0;  // everything before it is valid, and a character starts there
  unsigned state = kAccept;
  while (at < size) {
    if (state == kAccept) {
      while (at + 4 * sizeof(std::uint64_t) <= size && plain_ascii<4>(p + at)) at += 4 * sizeof(std::uint64_t);
      valid_to = at;
    }
    for (const std::size_t end = std::min(size, at + kBlock); at < end; ++at) state = kTable[p[at]] >> state & kStateMask;
    if (state == kReject) return first_error(bytes, valid_to);
  }
  if (state != kAccept) return first_error(bytes, valid_to);
  return std::nullopt;
}

// Text this long is checked in slices on several threads at once, each slice at least
// kSliceMin long.
constexpr std::size_t kSlicesFrom = 8u << 20;
constexpr std::size_t kSliceMin = 2u << 20;
constexpr std::size_t kSlicesMax = 8;

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::size_t character_start(std::span<const std::uint8_t> bytes, std::size_t at) {
  for (int back = 0; back < 3 && at > 0 && at < bytes.size() && is_continuation(bytes[at]); ++back) --at;
  return at;
}

std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSlicesFrom) return check_walk(bytes);
  // Slices that each start at a character (past at most three continuation bytes): each is
  // UTF-8 on its own exactly when the whole is, and the first bad one holds the first error.
  const std::size_t count = std::min<std::size_t>(
      {bytes.size() / kSliceMin, kSlicesMax, std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::size_t> edges(count + 1, bytes.size());
  edges[0] = 0;
  for (std::size_t i = 1; i < count; ++i) {
    edges[i] = character_start(bytes, i * (bytes.size() / count));
  }
  std::vector<char> bad(count);
  auto check_slice = [&](std::size_t i) {
    bad[i] = check_walk(bytes.subspan(edges[i], edges[i + 1] - edges[i])).has_value();
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < count; ++i) {
      try {
        helpers.emplace_back(check_slice, i);
      } catch (const std::system_error&) {  // no thread to be had: check it here
        check_slice(i);
      }
    }
    check_slice(0);
  }
  for (std::size_t i = 0; i < count; ++i)
    if (bad[i]) return first_error(bytes, edges[i]);
  return std::nullopt;
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  return check_utf8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Utf8Text> checked_utf8(std::string& bytes) {
  if (check_utf8(bytes)) return std::nullopt;
  return Utf8Text(std::move(bytes));
}

std::optional<Utf8Text> utf8_from_utf16(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  const std::size_t count = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    char16_t u;
    std::memcpy(&u, bytes.data() + 2 * i, 2);
    return static_cast<std::uint32_t>(u);
  };
  auto is_high = [](std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto is_low = [](std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  // First the size, which also finds a lone surrogate; then the bytes, into exactly that size.
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t c = unit(i);
    if (is_high(c) && i + 1 < count && is_low(unit(i + 1))) {
      size += 4;
      ++i;
    } else if (is_high(c) || is_low(c)) {
      return std::nullopt;
    } else {
      size += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
  }
  std::string out(size, '\0');
  char* o = out.data();
  auto put = [&o](std::uint32_t byte) { *o++ = static_cast<char>(byte); };
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c = unit(i);
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | c >> 6);
      put(0x80 | (c & 0x3F));
    } else if (!is_high(c)) {
      put(0xE0 | c >> 12);
      put(0x80 | (c >> 6 & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(++i) - 0xDC00);
      put(0xF0 | c >> 18);
      put(0x80 | (c >> 12 & 0x3F));
      put(0x80 | (c >> 6 & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return Utf8Text(std::move(out));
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

// Strict UTF-8 validation that says where and how the bytes went wrong.
//
// The error's text is the one the page sees for a bad path header:
//   "invalid utf-8 sequence of 1 bytes from index 3"   (bytes that can never be UTF-8)
//   "incomplete utf-8 byte sequence from index 5"       (the input ends inside a character)
//
//   if (auto bad = platform::check_utf8(bytes)) return fail(bad->to_string());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct Utf8Error {
  std::size_t valid_up_to = 0;              // bytes before the bad sequence are valid UTF-8
  std::optional<std::size_t> error_len;     // length of the bad sequence; none: input ended early

  std::string to_string() const;
};

// None when all of `bytes` is valid UTF-8.
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// Where the character that holds byte `at` starts: `at` moved back past at most three
// continuation bytes, as many as a character has; the start and the end stay as they are.
std::size_t character_start(std::span<const std::uint8_t> bytes, std::size_t at);

// A string known to be well-formed UTF-8: only a check makes one, so whoever holds it need
// not check it again.
class Utf8Text {
 public:
  const std::string& str() const { return text_; }
  std::string take() && { return std::move(text_); }

 private:
  friend std::optional<Utf8Text> checked_utf8(std::string& bytes);
  friend std::optional<Utf8Text> utf8_from_utf16(std::string_view units);
  explicit Utf8Text(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The bytes moved into checked text; none, and the bytes left as they are, when they are not
// UTF-8.
std::optional<Utf8Text> checked_utf8(std::string& bytes);

// UTF-16 code units in this machine's byte order, as UTF-8; none for an odd number of bytes or
// a lone surrogate.
std::optional<Utf8Text> utf8_from_utf16(std::string_view units);

// The bytes as text; each bad sequence becomes one U+FFFD (an early end too).
std::string utf8_replacing_bad(std::string_view bytes);
std::string utf8_replacing_bad(std::span<const std::uint8_t> bytes);

}  // namespace platform

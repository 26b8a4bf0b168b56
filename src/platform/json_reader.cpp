/*
 * Implements the typed reader: the fixed failure texts, the debug quoting and float formatting
 * used inside them, a text reader and a reader over parsed nlohmann values. The text reader moves
 * one byte offset `pos_` forward through the text and computes line and column from it only when a
 * failure is built. `read_compound` opens a bracket, lends a `TextMapAccess` or `TextSeqAccess` to
 * the visitor, which pulls members or elements through the same offset, and then reads the closing
 * bracket itself. `skip` walks unwanted values with its own stack, and `BasicValueDeserializer`
 * walks nlohmann iterators, with no positions.
 */
#include "platform/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <unicode/uchar.h>

namespace platform::json {

namespace {

// Reasons only; `error` and `peek_error` add the position, `ReadError::message` the " at line L
// column C" text.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Only the four JSON white-space bytes; a form feed or vertical tab is a byte like any other and
// ends as "expected value" or "trailing characters".
bool is_whitespace(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// -1 marks a byte that is not a hex digit, which `hex_escape` refuses.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes, e.g. U+00E9 → 0xC3 0xA9. The callers in
// `parse_escape` never pass a surrogate and never pass more than 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when it is not valid UTF-8.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // The caller must keep `i < s.size()`; the length check below covers only the bytes after the
  // first.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // A continuation byte (0x80–0xBF) in first place gives length 0 and fails; lead bytes above 0xF4
  // and sequences cut off by the end of `s` fail too.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte: mask 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4. For C3
  // A9: 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
  cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below the 2-byte minimum 0x80), code points past
  // 0x10FFFF and the surrogate range.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Used on a finished string, because `parse_str` copies raw bytes from the text without checking
// them.
bool valid_utf8(std::string_view s) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Characters that a debug form shows as an escape, from the Unicode data: combining marks and
// the other Grapheme_Extend characters (they would fuse with the quote or the text around
// them), and everything that is not printable: controls, format characters, surrogates, private
// use, unassigned code points and separators other than the plain space.
bool escaped_in_debug_form(std::uint32_t cp) {
  // The space is itself a space separator, so it is let through before the category test.
  auto c = static_cast<UChar32>(cp);
  if (c == ' ') return false;
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    default: return false;
  }
}

// Lower-case hex without leading zeros, e.g. 0x1B → "1b"; eight digits at most for 32 bits, so the
// buffer is large enough.
std::string hex_lower(std::uint32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

}  // namespace

// ---- texts ---------------------------------------------------------------------------------

std::string ReadError::message() const {
  if (line == 0) return reason;
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// All these builders leave the position at 0, so `place` or `TextDeserializer::error` can still
// give them one.
ReadError invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
}
ReadError invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}
ReadError invalid_length(std::size_t length, std::string_view expected) {
  return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}
ReadError missing_field(std::string_view name) { return custom("missing field `" + std::string(name) + "`"); }
ReadError duplicate_field(std::string_view name) { return custom("duplicate field `" + std::string(name) + "`"); }
ReadError custom(std::string reason) { return ReadError{std::move(reason), 0, 0}; }

// The Float case leaves the switch and is formatted below, e.g. Float 1.5 → "floating point
// `1.5`", Signed -5 → "integer `-5`".
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: break;
  }
  return "floating point `" + format_float(n.f) + "`";
}

std::string describe_string(std::string_view s) { return "string " + debug_quoted(s); }

// Walks the text one UTF-8 sequence at a time. Each byte that does not start a valid sequence
// becomes one U+FFFD, so two stray bytes show as two replacement characters.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (escaped_in_debug_form(cp)) out += "\\u{" + hex_lower(cp) + "}";
        else out.append(s.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

// Traces: 1.5 → "1.5e+00" → digits "15", point 1 → "1.5"; 3600 → "3.6e+03" → "36", point 4 →
// "3600"; 1e-7 → "1e-07" → "1", point -6 → "0." + six zeros + "1".
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0";
  // The shortest digits that read back to the same double, then written out in plain decimal.
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e_at = sci.find('e');
  std::string digits(sci.substr(0, e_at));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // `from_chars` does not accept a leading '+', which `to_chars` writes on positive exponents.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  auto length = static_cast<std::ptrdiff_t>(digits.size());
  std::ptrdiff_t point = exp10 + 1;  // where the decimal point goes, counted from the first digit
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= length) return sign + digits + std::string(static_cast<std::size_t>(point - length), '0');
  return sign + digits.insert(static_cast<std::size_t>(point), ".");
}

// Failures without position, which `read_compound` places behind the closing bracket.
ReadResult<void> CompoundVisitor::visit_map(MapAccess&) { return fail(custom("unexpected map")); }
ReadResult<void> CompoundVisitor::visit_seq(SeqAccess&) { return fail(custom("unexpected sequence")); }

// ---- reading text --------------------------------------------------------------------------

ReadError TextDeserializer::place(ReadError e) const {
  // A failure that already has a position keeps it; only positionless ones take the current
  // offset.
  if (e.line != 0) return e;
  return error(std::move(e.reason));
}

ReadError TextDeserializer::error(std::string reason) const {
  std::string_view before = text_.substr(0, pos_);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return ReadError{std::move(reason), line, pos_ - line_start};
}

ReadError TextDeserializer::peek_error(std::string reason) const {
  TextDeserializer at(text_);
  at.pos_ = std::min(text_.size(), pos_ + 1);
  return at.error(std::move(reason));
}

int TextDeserializer::peek_whitespace() {
  while (is_whitespace(peek())) ++pos_;
  return peek();
}

ReadResult<void> TextDeserializer::end() {
  // Any byte other than white space after the value fails.
  if (peek_whitespace() >= 0) return fail(peek_error(kTrailingCharacters));
  return {};
}

// Compares the rest of null/true/false byte by byte. `pos_` moves past a mismatched byte first, so
// the position includes it; running out of text is an EOF failure.
ReadResult<void> TextDeserializer::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= text_.size()) return fail(error(kEofValue));
    if (text_[pos_++] != c) return fail(error(kExpectedIdent));
  }
  return {};
}

ReadResult<double> TextDeserializer::parse_float_token(std::size_t start) {
  // Copied into a std::string because `strtod` needs a terminating NUL that a string_view slice
  // does not have.
  std::string token(text_.substr(start, pos_ - start));
  double v = std::strtod(token.c_str(), nullptr);
  // Only overflow fails; an underflow to zero or a subnormal is accepted.
  if (std::isinf(v)) return fail(error(kNumberOutOfRange));
  return v;
}

// Reads the rest of a number whose sign (if any) has been consumed; `start` is where the
// number's text began. Whole numbers stay integers until they outgrow 64 bits.
ReadResult<Number> TextDeserializer::parse_integer(bool positive, std::size_t start) {
  if (pos_ >= text_.size()) return fail(error(kEofValue));
  char first = text_[pos_++];
  if (!is_digit(first)) return fail(error(kInvalidNumber));
  // A leading zero followed by a digit ("01") is refused.
  if (first == '0' && is_digit(peek())) return fail(peek_error(kInvalidNumber));
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  bool overflow = false;
  while (is_digit(peek())) {
    auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
    // Stops accumulating once significand * 10 + digit would pass 2^64 - 1 but still consumes the
    // digits; e.g. 18446744073709551616 sets overflow and is read as a double.
    if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) significand = significand * 10 + digit;
    ++pos_;
  }
  bool is_float = overflow;
  // Stays true only while every integer and fraction digit is 0, so `parse_exponent` lets
  // "0e99999999999" through.
  bool zero_significand = significand == 0;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    // A '.' must be followed by a digit: "1." fails at the end as EOF, "1.x" as an invalid number.
    if (!is_digit(peek())) return fail(peek() < 0 ? peek_error(kEofValue) : peek_error(kInvalidNumber));
    for (; is_digit(peek()); ++pos_) zero_significand = zero_significand && text_[pos_] == '0';
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    TRY(parse_exponent(zero_significand));
  }
  Number n;
  if (is_float) {
    n.kind = Number::Kind::Float;
    // The double comes from `strtod` over the whole token from `start`, sign included.
    n.f = TRY(parse_float_token(start));
  } else if (positive) {
    n.kind = Number::Kind::Unsigned;
    n.u = significand;
  } else {
    // "-0" and magnitudes past the i64 range become floating point, as whole negatives would
    // otherwise lose their sign or wrap.
    auto neg = static_cast<std::int64_t>(0ULL - significand);
    if (neg >= 0) {
      n.kind = Number::Kind::Float;
      n.f = -static_cast<double>(significand);
    } else {
      n.kind = Number::Kind::Signed;
      n.i = neg;
    }
  }
  return n;
}

// The exponent after its 'e'. An exponent past the 32-bit range makes a value that is either
// zero (a zero significand or a negative exponent) or out of range; the latter fails as soon as
// the digit that overflows is read.
ReadResult<void> TextDeserializer::parse_exponent(bool zero_significand) {
  bool positive = true;
  // The sign byte is consumed here; `positive` stays true when there is none.
  if (peek() == '+' || peek() == '-') positive = text_[pos_++] == '+';
  if (pos_ >= text_.size()) return fail(error(kEofValue));
  char first = text_[pos_++];
  if (!is_digit(first)) return fail(error(kInvalidNumber));
  std::int32_t exponent = first - '0';
  bool overflow = false;
  while (is_digit(peek())) {
    int digit = text_[pos_++] - '0';
    if (overflow) continue;
    // Only watches the exponent outgrow i32. "1e3000000000" fails on its tenth exponent digit,
    // while "1e-3000000000" and "0e3000000000" read on and become zero through `strtod`; a smaller
    // exponent such as 1e400 fails later in `parse_float_token`.
    if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
      if (!zero_significand && positive) return fail(error(kNumberOutOfRange));
      overflow = true;
      continue;
    }
    exponent = exponent * 10 + digit;
  }
  return {};
}

// Four hex digits; a failure stands just behind the first byte that is not one.
ReadResult<std::uint16_t> TextDeserializer::hex_escape() {
  // Fewer than four bytes left: the position moves to the end so the failure reads as an
  // unterminated string.
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return fail(error(kEofString));
  }
  std::uint16_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(text_[pos_++]);
    // `pos_` is already past the bad byte, so the position includes it.
    if (digit < 0) return fail(error(kInvalidEscape));
    v = static_cast<std::uint16_t>((v << 4) | digit);
  }
  return v;
}

ReadResult<void> TextDeserializer::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail(error(kEofString));
  char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return fail(error(kInvalidEscape));
  }
  std::uint16_t n = TRY(hex_escape());
  // A low surrogate with no high one before it is refused at once.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(error(kLoneSurrogate));
  // Any other code point below 0xD800 or above 0xDBFF is a complete BMP character.
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return {};
  }
  for (char want : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail(error(kEofString));
    if (text_[pos_++] != want) return fail(error(kEndOfHexEscape));
  }
  std::uint16_t low = TRY(hex_escape());
  if (low < 0xDC00 || low > 0xDFFF) return fail(error(kLoneSurrogate));
  append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (low - 0xDC00)));
  return {};
}

// After the opening quote.
ReadResult<std::string> TextDeserializer::parse_str() {
  // Copies runs of plain bytes in bulk; a run stops at a quote, a backslash, a byte below 0x20 or
  // the end.
  std::string out;
  while (true) {
    std::size_t run = pos_;
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20)
      ++pos_;
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return fail(error(kEofString));
    char c = text_[pos_++];
    if (c == '"') break;
    if (c != '\\') return fail(error(kControlCharacter));
    TRY(parse_escape(out));
  }
  // Escapes only produce valid UTF-8, but the raw runs were copied unchecked; this failure stands
  // behind the closing quote.
  if (!valid_utf8(out)) return fail(error(kInvalidCodePoint));
  return out;
}

ReadResult<void> TextDeserializer::skip_str() {
  while (true) {
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20)
      ++pos_;
    if (pos_ >= text_.size()) return fail(error(kEofString));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c != '\\') return fail(error(kControlCharacter));
    ++pos_;
    if (pos_ >= text_.size()) return fail(error(kEofString));
    char e = text_[pos_++];
    if (e == 'u') {
      TRY(hex_escape());
    } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
      return fail(error(kInvalidEscape));
    }
  }
}

// The number grammar of `parse_integer` without computing a value, so a skipped 1e400 or a
// 30-digit integer is accepted.
ReadResult<void> TextDeserializer::skip_number() {
  if (peek() == '-') ++pos_;
  int first = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  if (first >= 0) ++pos_;
  if (!is_digit(first)) return fail(error(kInvalidNumber));
  if (first == '0') {
    if (is_digit(peek())) return fail(peek_error(kInvalidNumber));
  } else {
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return fail(peek_error(kInvalidNumber));
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    int d = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
    if (d >= 0) ++pos_;
    if (!is_digit(d)) return fail(error(kInvalidNumber));
    while (is_digit(peek())) ++pos_;
  }
  return {};
}

// Reads the scalar it finds only to name it. A malformed scalar reports its own syntax failure
// instead; for a bracket nothing is consumed.
ReadError TextDeserializer::peek_invalid_type(std::string_view expected) {
  ReadError e;
  switch (peek()) {
    case 'n': {
      ++pos_;
      auto r = parse_ident("ull");
      if (!r) return r.error();
      e = invalid_type("null", expected);
      break;
    }
    case 't':
    case 'f': {
      bool value = peek() == 't';
      ++pos_;
      auto r = parse_ident(value ? "rue" : "alse");
      if (!r) return r.error();
      e = invalid_type(value ? "boolean `true`" : "boolean `false`", expected);
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      std::size_t start = pos_;
      bool positive = peek() != '-';
      if (!positive) ++pos_;
      auto n = parse_integer(positive, start);
      if (!n) return n.error();
      e = invalid_type(describe_number(*n), expected);
      break;
    }
    case '"': {
      ++pos_;
      auto s = parse_str();
      if (!s) return s.error();
      e = invalid_type(describe_string(*s), expected);
      break;
    }
    case '[': e = invalid_type("sequence", expected); break;
    case '{': e = invalid_type("map", expected); break;
    default: return peek_error(kExpectedValue);
  }
  return place(std::move(e));
}

ReadResult<std::string> TextDeserializer::read_string(std::string_view expected) {
  int c = peek_whitespace();
  if (c < 0) return fail(peek_error(kEofValue));
  if (c != '"') return fail(peek_invalid_type(expected));
  ++pos_;
  return parse_str();
}

ReadResult<bool> TextDeserializer::read_bool(std::string_view expected) {
  int c = peek_whitespace();
  if (c < 0) return fail(peek_error(kEofValue));
  if (c != 't' && c != 'f') return fail(peek_invalid_type(expected));
  ++pos_;
  TRY(parse_ident(c == 't' ? "rue" : "alse"));
  return c == 't';
}

ReadResult<Number> TextDeserializer::read_number(std::string_view expected) {
  int c = peek_whitespace();
  if (c < 0) return fail(peek_error(kEofValue));
  // `start` includes the '-', so the float token handed to `strtod` is signed.
  std::size_t start = pos_;
  if (c == '-') {
    ++pos_;
    return parse_integer(false, start);
  }
  if (is_digit(c)) return parse_integer(true, start);
  return fail(peek_invalid_type(expected));
}

ReadResult<bool> TextDeserializer::read_option() {
  // Only a literal null is consumed; anything else, even the end of the text, is left for the
  // inner reader to read or to fail on.
  if (peek_whitespace() != 'n') return true;
  ++pos_;
  TRY(parse_ident("ull"));
  return false;
}

// Hands out object members through the reader's own offset; `first_` decides whether a comma must
// come before the next key. It never consumes the closing brace; `end_map` does.
class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextDeserializer& d) : d_(d) {}
  ReadResult<std::optional<std::string>> next_key() override {
    int c = d_.peek_whitespace();
    // The brace is left in place for `end_map`.
    if (c == '}') return std::optional<std::string>();
    if (c == ',' && !first_) {
      ++d_.pos_;
      c = d_.peek_whitespace();
    } else if (c >= 0) {
      if (!first_) return fail(d_.peek_error(kExpectedObjectCommaOrEnd));
      first_ = false;
    } else {
      return fail(d_.peek_error(kEofObject));
    }
    if (c == '"') {
      ++d_.pos_;
      return std::optional<std::string>(TRY(d_.parse_str()));
    }
    // `{"a":1,}` ends here; `{,` reaches the test below and fails as "key must be a string".
    if (c == '}') return fail(d_.peek_error(kTrailingComma));
    if (c >= 0) return fail(d_.peek_error(kKeyMustBeString));
    return fail(d_.peek_error(kEofValue));
  }
  ReadResult<void> next_value(const std::function<ReadResult<void>(Deserializer&)>& read) override {
    int c = d_.peek_whitespace();
    // The value is read right after the colon by the caller's function, with the shared reader.
    if (c == ':') {
      ++d_.pos_;
      return read(d_);
    }
    return fail(d_.peek_error(c < 0 ? kEofObject : kExpectedColon));
  }

 private:
  TextDeserializer& d_;
  bool first_ = true;
};

// Like `TextMapAccess`, but an element follows the comma directly and the closing bracket is left
// for `end_seq`.
class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextDeserializer& d) : d_(d) {}
  ReadResult<bool> next_element(const std::function<ReadResult<void>(Deserializer&)>& read) override {
    int c = d_.peek_whitespace();
    if (c == ']') return false;
    if (c == ',' && !first_) {
      ++d_.pos_;
      c = d_.peek_whitespace();
    } else if (c >= 0) {
      if (!first_) return fail(d_.peek_error(kExpectedListCommaOrEnd));
      first_ = false;
    } else {
      return fail(d_.peek_error(kEofList));
    }
    // `[1,]` is refused as a trailing comma; a comma followed by the end of text is an EOF
    // failure.
    if (c == ']') return fail(d_.peek_error(kTrailingComma));
    if (c < 0) return fail(d_.peek_error(kEofValue));
    TRY(read(d_));
    return true;
  }

 private:
  TextDeserializer& d_;
  bool first_ = true;
};

ReadResult<void> TextDeserializer::end_map() {
  int c = peek_whitespace();
  if (c == '}') {
    ++pos_;
    return {};
  }
  // Reached when the visitor stops while members are left.
  if (c == ',') return fail(peek_error(kTrailingComma));
  return fail(peek_error(c < 0 ? kEofObject : kTrailingCharacters));
}

ReadResult<void> TextDeserializer::end_seq() {
  int c = peek_whitespace();
  if (c == ']') {
    ++pos_;
    return {};
  }
  // Reached when a record read from an array takes fewer elements than the array holds: for a
  // two-member record, `[true,false,1]` consumes the comma and fails as "trailing characters".
  if (c == ',') {
    ++pos_;
    return fail(peek_error(peek_whitespace() == ']' ? kTrailingComma : kTrailingCharacters));
  }
  return fail(peek_error(c < 0 ? kEofList : kTrailingCharacters));
}

ReadResult<void> TextDeserializer::read_compound(std::string_view expected, Accept accept, CompoundVisitor& visitor) {
  int c = peek_whitespace();
  if (c < 0) return fail(peek_error(kEofValue));
  // The bracket must match what the caller accepts; `{` where only a sequence is accepted is
  // reported as an invalid type.
  bool map = c == '{' && accept != Accept::Seq;
  bool seq = c == '[' && accept != Accept::Map;
  if (!map && !seq) return fail(peek_invalid_type(expected));
  // `depth_left_` starts at 128, so 127 nested compounds open and the 128th is refused, with the
  // column including its bracket.
  if (--depth_left_ == 0) return fail(peek_error(kRecursionLimit));
  ++pos_;
  ReadResult<void> visited;
  if (map) {
    TextMapAccess access(*this);
    visited = visitor.visit_map(access);
  } else {
    TextSeqAccess access(*this);
    visited = visitor.visit_seq(access);
  }
  // Restored before the closing bracket is read so siblings at this level see the same budget.
  ++depth_left_;
  // The closing bracket is read even after a failure inside, so that a failure without
  // position is placed behind it.
  ReadResult<void> closed = map ? end_map() : end_seq();
  // The visitor's failure comes first; a positionless one such as a missing field in `{}` is
  // placed after the `}`, at column 2.
  if (!visited) return fail(place(std::move(visited).error()));
  if (!closed) return fail(std::move(closed).error());
  return {};
}

// Skips a value with an explicit stack, so deep nesting in skipped content cannot exhaust
// the call stack.
ReadResult<void> TextDeserializer::skip() {
  // `skip` never touches `depth_left_`, so skipped content may nest deeper than read content.
  std::vector<char> open;  // '[' or '{' of each enclosing compound
  while (true) {
    int c = peek_whitespace();
    if (c < 0) return fail(peek_error(kEofValue));
    bool opened = false;
    switch (c) {
      case 'n': ++pos_; TRY(parse_ident("ull")); break;
      case 't': ++pos_; TRY(parse_ident("rue")); break;
      case 'f': ++pos_; TRY(parse_ident("alse")); break;
      case '"': ++pos_; TRY(skip_str()); break;
      case '[':
      case '{':
        ++pos_;
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c != '-' && !is_digit(c)) return fail(peek_error(kExpectedValue));
        TRY(skip_number());
    }
    // After a value (or just inside a new compound): close what ends, then find where the
    // next value starts.
    bool accept_comma = !opened;
    while (true) {
      // All compounds are closed, or the skipped value was a scalar: the value is complete.
      if (open.empty()) return {};
      char frame = open.back();
      int n = peek_whitespace();
      if (n < 0) return fail(peek_error(frame == '[' ? kEofList : kEofObject));
      if ((frame == '[' && n == ']') || (frame == '{' && n == '}')) {
        ++pos_;
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        if (n != ',') return fail(peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        ++pos_;
      }
      break;
    }
    // `open` is not empty here because the loop above returns when it empties; inside an object
    // each value is preceded by a key string and a colon.
    if (open.back() == '{') {
      int k = peek_whitespace();
      if (k < 0) return fail(peek_error(kEofObject));
      if (k != '"') return fail(peek_error(kKeyMustBeString));
      ++pos_;
      TRY(skip_str());
      int colon = peek_whitespace();
      if (colon < 0) return fail(peek_error(kEofObject));
      if (colon != ':') return fail(peek_error(kExpectedColon));
      ++pos_;
    }
  }
}

// ---- reading a parsed value ----------------------------------------------------------------

namespace {

template <class J>
std::string describe_parsed(const J& v) {
  // Numbers fall out of the switch into the code below.
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case J::value_t::string: return describe_string(v.template get_ref<const std::string&>());
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    case J::value_t::binary: return "byte array";
    default: break;
  }
  Number n;
  // A non-negative signed integer is described as unsigned, as the text reader would have read it,
  // so 5 reads "integer `5`" from either source.
  if (v.is_number_unsigned()) {
    n.u = v.template get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    auto i = v.template get<std::int64_t>();
    if (i >= 0) {
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.kind = Number::Kind::Signed;
      n.i = i;
    }
  } else {
    n.kind = Number::Kind::Float;
    n.f = v.template get<double>();
  }
  return describe_number(n);
}

// Iterates in the value's own key order: sorted for nlohmann::json, insertion order for
// ordered_json. Keys are unique in a parsed object, so "duplicate field" never arises from this
// reader. `next_key` does not advance; `next_value` reads the value of the key just returned and
// advances.
template <class J>
class ValueMapAccess final : public MapAccess {
 public:
  explicit ValueMapAccess(const J& object) : it_(object.begin()), end_(object.end()) {}
  ReadResult<std::optional<std::string>> next_key() override {
    if (it_ == end_) return std::optional<std::string>();
    return std::optional<std::string>(it_.key());
  }
  ReadResult<void> next_value(const std::function<ReadResult<void>(Deserializer&)>& read) override {
    BasicValueDeserializer<J> d(it_.value());
    ++it_;
    return read(d);
  }

 private:
  typename J::const_iterator it_, end_;
};

template <class J>
class ValueSeqAccess final : public SeqAccess {
 public:
  explicit ValueSeqAccess(const J& array) : it_(array.begin()), end_(array.end()) {}
  ReadResult<bool> next_element(const std::function<ReadResult<void>(Deserializer&)>& read) override {
    if (it_ == end_) return false;
    BasicValueDeserializer<J> d(*it_);
    ++it_;
    TRY(read(d));
    return true;
  }
  // `read_compound` uses this to refuse elements the visitor left unread.
  bool exhausted() const { return it_ == end_; }

 private:
  typename J::const_iterator it_, end_;
};

}  // namespace

std::string describe_value(const nlohmann::json& value) { return describe_parsed(value); }
std::string describe_value(const nlohmann::ordered_json& value) { return describe_parsed(value); }

template <class J>
ReadError BasicValueDeserializer<J>::wrong_type(std::string_view expected) const {
  return invalid_type(describe_value(value_), expected);
}

template <class J>
ReadResult<std::string> BasicValueDeserializer<J>::read_string(std::string_view expected) {
  if (!value_.is_string()) return fail(wrong_type(expected));
  return value_.template get<std::string>();
}

template <class J>
ReadResult<bool> BasicValueDeserializer<J>::read_bool(std::string_view expected) {
  if (!value_.is_boolean()) return fail(wrong_type(expected));
  return value_.template get<bool>();
}

template <class J>
ReadResult<Number> BasicValueDeserializer<J>::read_number(std::string_view expected) {
  if (!value_.is_number()) return fail(wrong_type(expected));
  Number n;
  if (value_.is_number_float()) {
    n.kind = Number::Kind::Float;
    n.f = value_.template get<double>();
  } else if (value_.is_number_unsigned() || value_.template get<std::int64_t>() >= 0) {
    n.u = value_.template get<std::uint64_t>();
  } else {
    n.kind = Number::Kind::Signed;
    n.i = value_.template get<std::int64_t>();
  }
  return n;
}

template <class J>
ReadResult<bool> BasicValueDeserializer<J>::read_option() {
  // Null is not consumed, as there is no position to advance.
  return !value_.is_null();
}

template <class J>
ReadResult<void> BasicValueDeserializer<J>::read_compound(std::string_view expected, Accept accept,
                                                          CompoundVisitor& visitor) {
  if (value_.is_object() && accept != Accept::Seq) {
    ValueMapAccess<J> access(value_);
    return visitor.visit_map(access);
  }
  if (value_.is_array() && accept != Accept::Map) {
    ValueSeqAccess<J> access(value_);
    TRY(visitor.visit_seq(access));
    // The length given is the whole array's size: `[1,2,3]` for a two-member record gives "invalid
    // length 3, expected fewer elements in array".
    if (!access.exhausted()) return fail(invalid_length(value_.size(), "fewer elements in array"));
    return {};
  }
  return fail(wrong_type(expected));
}

// Definitions for the two types named in the header's `extern template` declarations.
template class BasicValueDeserializer<nlohmann::json>;
template class BasicValueDeserializer<nlohmann::ordered_json>;

}  // namespace platform::json

/*
 * Decodes percent escapes byte by byte. For headers it first rejects any byte outside printable
 * ASCII and tab, then requires the decoded bytes to be valid UTF-8.
 */
#include "platform/percent_decoding.h"

#include <optional>

#include "platform/utf8_validation.h"

namespace platform {
namespace {

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::optional<int> high, low;
    // An escape needs two more characters: "%4" at the very end stays as written, while "%41"
    // becomes "A" (4*16+1 = 65) and both digits are skipped.
    if (text[i] == '%' && i + 2 < text.size()) {
      high = hex_value(text[i + 1]);
      low = hex_value(text[i + 2]);
    }
    if (high && low) {
      out.push_back(static_cast<char>(*high * 16 + *low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) { return utf8_replacing_bad(bytes); }

Result<std::string> percent_decoded_header(std::string_view value) {
  if (!is_visible_ascii(value)) return fail("failed to convert header to a str");
  std::string text = percent_decode(value);
  if (auto bad = check_utf8(text)) return fail(bad->to_string());
  return text;
}

}  // namespace platform

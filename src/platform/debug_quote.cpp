#include "platform/debug_quote.h"

#include <cstdint>
#include <cstdio>
#include <span>

#include "platform/utf8.h"

namespace platform {
namespace {

// Code point of a valid UTF-8 sequence of length n.
std::uint32_t decode(const std::uint8_t* p, std::size_t n) {
  if (n == 1) return p[0];
  std::uint32_t cp = p[0] & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return cp;
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void append_escaped(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
  out += buffer;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid = 0;
    const std::size_t n = utf8_char_length(bytes.subspan(i), invalid);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid;
      continue;
    }
    const std::uint32_t cp = decode(bytes.data() + i, n);
    if (cp == '"' || cp == '\\' || is_control(cp)) {
      append_escaped(out, cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace platform

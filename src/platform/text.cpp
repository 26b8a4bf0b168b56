#include "platform/text.h"

#include <cstdint>
#include <cstdio>

#include "platform/percent_decoding.h"

namespace platform {
namespace {

// One decoded character: its code point and byte length, or (when !valid) the length of the
// maximal invalid part that one replacement character stands for.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 1;
  bool valid = false;
};

bool in(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

Decoded decode(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
  if (in(lead, 0xC2, 0xDF)) need = 1;
  else if (lead == 0xE0) need = 2, lo = 0xA0;
  else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) need = 2;
  else if (lead == 0xED) need = 2, hi = 0x9F;
  else if (lead == 0xF0) need = 3, lo = 0x90;
  else if (in(lead, 0xF1, 0xF3)) need = 3;
  else if (lead == 0xF4) need = 3, hi = 0x8F;
  else return {};
  char32_t code = lead & (0x3F >> need);
  for (std::size_t i = 1; i <= need; ++i) {
    if (at + i >= text.size()) return {0, i, false};
    auto c = static_cast<unsigned char>(text[at + i]);
    bool ok = i == 1 ? in(c, lo, hi) : in(c, 0x80, 0xBF);
    if (!ok) return {0, i, false};
    code = (code << 6) | (c & 0x3F);
  }
  return {code, need + 1, true};
}

void append_escape(std::string& out, char32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(code));
  out += buf;
}

bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    Decoded d = decode(text, at);
    if (!d.valid) return false;
    at += d.length;
  }
  return true;
}

std::string debug_quoted(std::string_view text) {
  std::string valid = utf8_lossy(text);
  std::string out = "\"";
  for (std::size_t at = 0; at < valid.size();) {
    Decoded d = decode(valid, at);
    switch (d.code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_control(d.code)) append_escape(out, d.code);
        else out.append(valid, at, d.length);
    }
    at += d.length;
  }
  return out + "\"";
}

}  // namespace platform

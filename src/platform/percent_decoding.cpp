#include "platform/percent_decoding.h"

#include <cstdint>
#include <optional>

namespace platform {
namespace {

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// What a lead byte promises: how many continuation bytes follow, and the range the first of
// them must lie in (which rules out overlong forms, surrogates and values past U+10FFFF).
struct Lead {
  int continuation = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
};

std::optional<Lead> lead_of(std::uint8_t b) {
  if (b >= 0xc2 && b <= 0xdf) return Lead{1};
  if (b == 0xe0) return Lead{2, 0xa0, 0xbf};
  if (b == 0xed) return Lead{2, 0x80, 0x9f};
  if (b >= 0xe1 && b <= 0xef) return Lead{2};
  if (b == 0xf0) return Lead{3, 0x90, 0xbf};
  if (b == 0xf4) return Lead{3, 0x80, 0x8f};
  if (b >= 0xf1 && b <= 0xf3) return Lead{3};
  return std::nullopt;
}

// The length of the well-formed sequence at the start of rest, or of its ill-formed
// maximal subpart negated (at least 1).
int sequence_length(std::string_view rest) {
  auto first = static_cast<std::uint8_t>(rest[0]);
  if (first < 0x80) return 1;
  auto lead = lead_of(first);
  if (!lead) return -1;
  std::uint8_t low = lead->low, high = lead->high;
  for (int i = 1; i <= lead->continuation; ++i) {
    if (static_cast<std::size_t>(i) >= rest.size()) return -i;
    auto b = static_cast<std::uint8_t>(rest[i]);
    if (b < low || b > high) return -i;
    low = 0x80;
    high = 0xbf;
  }
  return lead->continuation + 1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::optional<int> high, low;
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

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int length = sequence_length(bytes);
    if (length > 0) {
      out.append(bytes.substr(0, length));
    } else {
      out.append(kReplacement);
      length = -length;
    }
    bytes.remove_prefix(length);
  }
  return out;
}

}  // namespace platform

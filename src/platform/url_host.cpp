#include "platform/url_host.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/percent_decoding.h"

namespace platform {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_digit(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// --- IPv6 ---------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// The dotted IPv4 tail of an IPv6 address ("::ffff:127.0.0.1") into two pieces at `piece`.
bool read_ipv4_tail(std::string_view s, std::size_t& i, Ipv6& address, std::size_t& piece) {
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (i < s.size()) {
    int value = -1;
    if (numbers_seen > 0) {
      if (s[i] != '.' || numbers_seen >= 4) return false;
      ++i;
    }
    if (i >= s.size() || !is_ascii_digit(s[i])) return false;
    while (i < s.size() && is_ascii_digit(s[i])) {
      int digit = s[i] - '0';
      if (value == 0) return false;  // no leading zero
      value = value < 0 ? digit : value * 10 + digit;
      if (value > 255) return false;
      ++i;
    }
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6> read_ipv6(std::string_view s) {
  Ipv6 address{};
  std::size_t piece = 0, i = 0;
  std::optional<std::size_t> compress;
  if (!s.empty() && s[0] == ':') {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    i = 2;
    compress = ++piece;
  }
  while (i < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && i < s.size() && is_ascii_hex(s[i])) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit(s[i]));
      ++i;
      ++length;
    }
    if (i < s.size() && s[i] == '.') {
      if (length == 0) return std::nullopt;
      i -= length;
      if (!read_ipv4_tail(s, i, address, piece)) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (i >= s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero pieces becomes "::".
std::string write_ipv6(const Ipv6& address) {
  std::size_t best = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    for (unsigned v = address[i]; piece.empty() || v != 0; v >>= 4) piece.insert(piece.begin(), kHex[v & 15]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- IPv4 ---------------------------------------------------------------------------------

// "0x1F" hexadecimal, "017" octal, "17" decimal; none when not a number or beyond 2^32.
std::optional<std::uint64_t> read_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) digit = static_cast<unsigned>(hex_digit(c));
    else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) digit = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stays too large
  }
  return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  std::string_view last = ipv4_parts(host).back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return read_ipv4_number(last).has_value();
}

Result<std::string> read_ipv4(std::string_view host) {
  auto parts = ipv4_parts(host);
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = read_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  std::uint64_t address = numbers.back();
  if (address >= (1ull << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// --- names --------------------------------------------------------------------------------

bool is_forbidden_domain_byte(unsigned char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c < 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_punycode_label(std::string_view ascii) {
  for (auto label : split(ascii, '.'))
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' && label[3] == '-')
      return true;
  return false;
}

// UTS #46 ToASCII, non-transitional; an all-ASCII name without punycode is only lower-cased.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii && !has_punycode_label(domain)) {
    std::string lower = domain;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
  }
  char* raw = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, decltype(&idn2_free)> owned(raw, &idn2_free);
  if (rc != IDN2_OK || !raw || !*raw) return fail("invalid international domain name");
  return std::string(raw);
}

}  // namespace

Result<std::string> parse_web_host(std::string_view text) {
  if (text.empty()) return fail("empty host");
  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return fail("invalid IPv6 address");
    auto address = read_ipv6(text.substr(1, text.size() - 2));
    if (!address) return fail("invalid IPv6 address");
    return write_ipv6(*address);
  }
  std::string domain = utf8_lossy(percent_decode(text));
  if (domain.find('\0') != std::string::npos) return fail("invalid domain character");
  std::string ascii = TRY(domain_to_ascii(domain));
  for (unsigned char c : ascii)
    if (is_forbidden_domain_byte(c)) return fail("invalid domain character");
  if (ends_in_a_number(ascii)) return read_ipv4(ascii);
  return ascii;
}

}  // namespace platform

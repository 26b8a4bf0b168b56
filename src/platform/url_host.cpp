#include "platform/url_host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/percent_decoding.h"
#include "platform/split.h"

namespace platform {
namespace {

constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainCharacter = "invalid domain character";
constexpr const char* kInvalidIdn = "invalid international domain name";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- IP addresses ----------------------------------------------------------------------------

// One part of an IPv4 address: decimal, octal with a leading 0, hex with 0x. Large values are
// capped, as any value past 32 bits fails alike.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is an IPv4 address, or no host at all.
bool ends_in_a_number(std::string_view host) {
  std::string_view last = ipv4_parts(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) && ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = ipv4_parts(host);
  if (parts.size() > 4) return fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  std::size_t spare_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * spare_bytes))) return fail(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

using Ipv6 = std::array<std::uint16_t, 8>;

// The dotted IPv4 tail of an IPv6 address, into two pieces starting at `piece`.
bool parse_ipv6_tail(std::string_view s, Ipv6& address, std::size_t& piece) {
  if (piece > 6) return false;
  auto numbers = split(s, '.');
  if (numbers.size() != 4) return false;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    std::string_view n = numbers[i];
    if (n.empty() || !std::all_of(n.begin(), n.end(), is_digit) || (n.size() > 1 && n[0] == '0') || n.size() > 3)
      return false;
    int value = std::stoi(std::string(n));
    if (value > 255) return false;
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
    if (i % 2 == 1) ++piece;
  }
  return true;
}

std::optional<Ipv6> ipv6_pieces(std::string_view s) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  auto c = [&] { return at < s.size() ? s[at] : '\0'; };
  if (c() == ':') {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    at = 2;
    compress = ++piece;
  }
  while (at < s.size()) {
    if (piece == 8) return std::nullopt;
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_value(c()) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(c()));
      ++at;
      ++length;
    }
    if (c() == '.') {
      if (length == 0 || !parse_ipv6_tail(s.substr(at - length), address, piece)) return std::nullopt;
      at = s.size();
      break;
    }
    if (c() == ':') {
      if (++at == s.size()) return std::nullopt;
    } else if (at < s.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::rotate(address.begin() + static_cast<std::ptrdiff_t>(*compress),
                address.begin() + static_cast<std::ptrdiff_t>(piece), address.end());
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string piece;
    for (unsigned v = address[i]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 15]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- hosts -----------------------------------------------------------------------------------

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The Unicode processing of domain names that browsers apply, without its hyphen and length
// rules. Built once; ICU allows one UIDNA to serve several threads.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UIDNA, IdnaCloser>(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
  }();
  return idna.get();
}

bool forbidden_host_char(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1F || u == 0x7F || c == '%';
}

// ICU reports the hyphen rules (which browsers do not apply) for every label; only the
// punycode rules are checked by hand below.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An "xn--" label must decode to a label that is not empty, not plain ASCII and does not itself
// begin with "xn--" (UTS #46 as the URL Standard applies it: no hyphen checks, but an
// ACE-looking label is never a label of its own). ICU versions differ in which of these they report.
bool punycode_label_valid(const UIDNA* idna, std::string_view label) {
  std::string decoded(label.size() * 4 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_labelToUnicodeUTF8(idna, label.data(), static_cast<int32_t>(label.size()), decoded.data(),
                                            static_cast<int32_t>(decoded.size()), &info, &status);
  if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0 || length < 0) return false;
  decoded.resize(static_cast<std::size_t>(length));
  return !decoded.empty() && !is_ascii(decoded) && !decoded.starts_with("xn--");
}

bool punycode_labels_valid(const UIDNA* idna, std::string_view ascii) {
  for (std::string_view label : split(ascii, '.'))
    if (label.starts_with("xn--") && !punycode_label_valid(idna, label)) return false;
  return true;
}

Result<std::string> uts46_to_ascii(const UIDNA* idna, std::string_view domain) {
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return fail(kInvalidIdn);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return fail(kInvalidIdn);
}

// The URL Standard's "domain to ASCII" in its order: UTS #46 processing (mapping, punycode,
// validity) fails as an international name; then an empty result does too; only then is the
// result looked at for characters no host may hold.
Result<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (!idna) return fail(kInvalidIdn);
  std::string ascii = TRY(uts46_to_ascii(idna, domain));
  if (!punycode_labels_valid(idna, ascii) || ascii.empty()) return fail(kInvalidIdn);
  if (std::any_of(ascii.begin(), ascii.end(), forbidden_domain_char)) return fail(kInvalidDomainCharacter);
  return ascii;
}

Result<std::string> parse_ipv6_host(std::string_view text) {
  if (!text.ends_with(']')) return fail(kInvalidIpv6);
  auto pieces = ipv6_pieces(text.substr(1, text.size() - 2));
  if (!pieces) return fail(kInvalidIpv6);
  return "[" + serialize_ipv6(*pieces) + "]";
}

}  // namespace

Result<std::string> parse_web_host(std::string_view text) {
  if (text.empty()) return fail(kEmptyHost);
  if (text.starts_with('[')) return parse_ipv6_host(text);
  std::string domain = TRY(domain_to_ascii(utf8_lossy(percent_decode(text))));
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

Result<std::string> parse_opaque_host(std::string_view text) {
  if (text.starts_with('[')) return parse_ipv6_host(text);
  if (std::any_of(text.begin(), text.end(), forbidden_host_char)) return fail(kInvalidDomainCharacter);
  // Control characters and bytes past ASCII are percent-encoded, as the engine writes them, so
  // that the host reads the same when the address is written out and read again (a control
  // character at its end would otherwise go with the white space around the address).
  static constexpr char kHex[] = "0123456789abcdef";
  std::string host;
  for (char c : lower(text)) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x1F && u < 0x7F) {
      host += c;
    } else {
      host += '%';
      host += kHex[u >> 4];
      host += kHex[u & 0xF];
    }
  }
  return host;
}

}  // namespace platform

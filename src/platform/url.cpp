#include "platform/url.h"

#include <cstdint>
#include <optional>

#include "platform/url_host.h"

namespace platform {
namespace {

constexpr const char* kRelativeWithoutBase = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidPort = "invalid port number";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Browsers drop leading and trailing controls and spaces, and tabs and line breaks anywhere.
std::string cleaned(std::string_view text) {
  auto outside = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outside(text.front())) text.remove_prefix(1);
  while (!text.empty() && outside(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// "scheme:" at the start, lower-cased; none when the text does not begin with one.
std::optional<std::string> take_scheme(std::string_view& rest) {
  if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
    ++i;
  if (i == rest.size() || rest[i] != ':') return std::nullopt;
  std::string scheme = lower(rest.substr(0, i));
  rest.remove_prefix(i + 1);
  return scheme;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

Result<void> check_port(std::string_view port) {
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return fail(kInvalidPort);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail(kInvalidPort);
  }
  return {};
}

// "user:pass@host:port" up to the path; gives the host.
Result<std::string> parse_authority(std::string_view authority, bool special) {
  auto at_sign = authority.rfind('@');
  std::string_view host_port = at_sign == std::string_view::npos ? authority : authority.substr(at_sign + 1);
  if (at_sign != std::string_view::npos && host_port.empty()) return fail(kEmptyHost);
  bool in_brackets = false;
  std::size_t colon = 0;
  while (colon < host_port.size() && (host_port[colon] != ':' || in_brackets)) {
    if (host_port[colon] == '[') in_brackets = true;
    if (host_port[colon] == ']') in_brackets = false;
    ++colon;
  }
  std::string_view host = host_port.substr(0, colon);
  if (host.empty() && (special || colon < host_port.size())) return fail(kEmptyHost);
  if (colon < host_port.size()) TRY(check_port(host_port.substr(colon + 1)));
  return special ? parse_web_host(host) : parse_opaque_host(host);
}

// The host of a file address: none, or a host where "localhost" means none.
Result<std::string> file_host(std::string_view rest) {
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return std::string();
  rest.remove_prefix(2);
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  bool drive_letter = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
  if (host.empty() || drive_letter) return std::string();
  std::string parsed = TRY(parse_web_host(host));
  return parsed == "localhost" ? std::string() : parsed;
}

// The host after "scheme:"; none for an address without an authority ("mailto:", "about:").
Result<std::string> host_of(std::string_view scheme, std::string_view rest) {
  if (scheme == "file") return file_host(rest);
  bool special = is_special(scheme);
  if (special) {
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return std::string();
  }
  return parse_authority(rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#")), special);
}

}  // namespace

// The host is read before the Url is built: leaving a half-built Url through TRY would skip
// the destruction of its finished members under clang.
Result<Url> parse_url(std::string_view text) {
  std::string input = cleaned(text);
  std::string_view rest = input;
  auto scheme = take_scheme(rest);
  if (!scheme) return fail(kRelativeWithoutBase);
  std::string host = TRY(host_of(*scheme, rest));
  return Url{std::string(text), std::move(*scheme), std::move(host)};
}

}  // namespace platform

#include "platform/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "platform/url_host.h"

namespace platform {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One part of a parsed address; empty when the address has no such part.
std::string part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || !raw) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  return raw;
}

// "mailto:", "about:blank", "data:..." have no "//": scheme only.
std::string scheme_without_authority(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return lower(std::string(text.substr(0, colon)));
}

// What the engine reads of an address: no C0 control or space around it, no tab or line break
// inside it.
std::string as_the_engine_reads(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// "C:" or "C|" where a file address has its host: a drive, not a host.
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && ((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z') && (s[1] == ':' || s[1] == '|');
}

Unexpected<Error> invalid(std::string_view why) { return fail("invalid address: " + std::string(why)); }

Result<void> check_port(std::string_view port) {
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return invalid("invalid port number");
  auto significant = port.find_first_not_of('0');
  if (significant != std::string_view::npos && (port.size() - significant > 5 || std::stoul(std::string(port)) > 65535))
    return invalid("invalid port number");
  return {};
}

// The host of a web address after "scheme:", read by the rules of the engine: any run of "/"
// and "\" starts the authority, which ends at "/", "\", "?" or "#"; user info runs to its last
// "@".
Result<std::string> special_host(std::string_view rest) {
  rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0, depth = 0; i < host.size() && colon == std::string_view::npos; ++i) {
    if (host[i] == '[') depth = 1;
    else if (host[i] == ']') depth = 0;
    else if (host[i] == ':' && depth == 0) colon = i;
  }
  if (colon != std::string_view::npos) TRY(check_port(host.substr(colon + 1)));
  host = host.substr(0, colon);
  if (host.empty()) return invalid("empty host");
  auto parsed = parse_web_host(host);
  if (!parsed) return invalid(parsed.error().message);
  return std::move(parsed).value();
}

// A file address has a host only after two slashes; "localhost" there means none.
Result<std::string> file_host(std::string_view rest) {
  if (rest.size() < 2 || (rest[0] != '/' && rest[0] != '\\') || (rest[1] != '/' && rest[1] != '\\')) return std::string();
  rest.remove_prefix(2);
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (host.empty() || is_drive_letter(host)) return std::string();
  auto parsed = parse_web_host(host);
  if (!parsed) return invalid(parsed.error().message);
  return *parsed == "localhost" ? std::string() : std::move(parsed).value();
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  std::string owned = as_the_engine_reads(text);
  std::string scheme = scheme_without_authority(owned);
  if (is_special(scheme) || scheme == "file") {
    std::string_view rest = std::string_view(owned).substr(scheme.size() + 1);
    std::string host = TRY(scheme == "file" ? file_host(rest) : special_host(rest));
    return Url{std::string(text), scheme, std::move(host)};
  }
  auto colon = owned.find(':');
  if (colon != std::string::npos && owned.compare(colon, 3, "://") != 0) {
    if (scheme.empty()) return fail("invalid address: " + owned);
    return Url{std::string(text), scheme, ""};
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(std::string("invalid address: ") + curl_url_strerror(rc));
  return Url{std::string(text), lower(part(u.get(), CURLUPART_SCHEME)), lower(part(u.get(), CURLUPART_HOST))};
}

}  // namespace platform

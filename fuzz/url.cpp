// Addresses the navigation guard, the updater, the account commands and the crash-report client
// decide on: the host read from an address is in its canonical form (reading it again gives it
// back), a tab or a line break anywhere in the address changes nothing (the engine drops them),
// and neither do spaces around it or the case of its scheme; leaving the user info out of an
// address changes nothing else in it; written out, an address reads as itself, and a web
// address is written out in printable ASCII with its path, query and fragment percent-encoded. Read against a
// web base, as a redirect's Location is, a reference written out reads as itself too, and one
// that names neither a scheme nor a host of its own stays on the base's origin.
#include <string>

#include "fuzz_check.h"
#include "platform/json_reader.h"
#include "platform/percent_decoding.h"
#include "platform/url.h"
#include "platform/url_host.h"

namespace {

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool same(const platform::Result<platform::Url>& a, const platform::Result<platform::Url>& b) {
  if (a.ok() != b.ok()) return false;
  return !a.ok() || (a->scheme == b->scheme && a->username == b->username && a->password == b->password &&
                     a->host == b->host && a->port == b->port && a->path == b->path && a->query == b->query &&
                     a->fragment == b->fragment);
}

void check_without_user_info(std::string_view text, const platform::Url& url) {
  auto shown = platform::parse_url(platform::without_user_info(text));
  FUZZ_CHECK(shown && shown->username.empty() && shown->password.empty(), fuzz::printable(text));
  FUZZ_CHECK(shown->scheme == url.scheme && shown->host == url.host && shown->port == url.port &&
                 shown->path == url.path && shown->query == url.query && shown->fragment == url.fragment,
             fuzz::printable(text));
}

// Whether `part` holds a byte that the URL Standard percent-encodes in it: a control, DEL, a byte
// past ASCII, or one of `also`.
bool needs_encoding(std::string_view part, std::string_view also) {
  for (char c : part) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || also.find(c) != std::string_view::npos) return true;
  }
  return false;
}

// A web address written out is what a request line carries: nothing in its path, query or
// fragment is left for libcurl to encode (which would send a query's space as "+").
void check_encoded(std::string_view text, const platform::Url& url) {
  std::string detail = fuzz::printable(text) + " -> " + fuzz::printable(url.serialized());
  FUZZ_CHECK(!needs_encoding(url.path, " \"#<>?`{}"), detail);
  FUZZ_CHECK(!url.query || !needs_encoding(*url.query, " \"#<>'"), detail);
  FUZZ_CHECK(!url.fragment || !needs_encoding(*url.fragment, " \"<>`"), detail);
  FUZZ_CHECK(!needs_encoding(url.serialized(), " "), detail);
}

// Written out, the address reads as itself: nothing is encoded twice and no escape is decoded.
void check_serialized(std::string_view text, const platform::Url& url) {
  std::string written = url.serialized();
  FUZZ_CHECK(same(url, platform::parse_url(written)), fuzz::printable(text) + " -> " + fuzz::printable(written));
  if (is_web_scheme(url.scheme)) check_encoded(text, url);
}

// Whether the reference, as the rules clean it, begins with two slashes (either way round).
bool names_a_host(std::string_view text) {
  std::string kept;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r' && (!kept.empty() || static_cast<unsigned char>(c) > 0x20)) kept += c;
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  return kept.size() >= 2 && slash(kept[0]) && slash(kept[1]);
}

void check_reference(std::string_view text) {
  static const platform::Url base = *platform::parse_url("http://u:p@h.example:8080/a/b?q#f");
  auto url = platform::parse_url(text, base);
  if (!url) return;
  check_serialized(text, *url);
  if (platform::has_scheme(text) || names_a_host(text)) return;
  FUZZ_CHECK(url->scheme == base.scheme && url->host == base.host && url->port == base.port &&
                 url->username == base.username && url->password == base.password,
             fuzz::printable(text) + " -> " + fuzz::printable(url->serialized()));
}

void check_host(std::string_view text) {
  auto host = platform::parse_web_host(text);
  if (!host) return;
  for (unsigned char c : *host) FUZZ_CHECK(c > 32 && c < 127 && !(c >= 'A' && c <= 'Z'), fuzz::printable(text) + " -> " + fuzz::printable(*host));
  auto again = platform::parse_web_host(*host);
  FUZZ_CHECK(again && *again == *host, fuzz::printable(text) + " -> " + fuzz::printable(*host));
}

void check_address(std::string_view text) {
  auto url = platform::parse_url(text);
  std::size_t middle = text.size() / 2;
  std::string with_break = std::string(text.substr(0, middle)) + "\t\n" + std::string(text.substr(middle));
  FUZZ_CHECK(same(url, platform::parse_url(with_break)), fuzz::printable(text));
  FUZZ_CHECK(same(url, platform::parse_url(" " + std::string(text) + "\r\n")), fuzz::printable(text));
  if (!url) return;
  for (char c : url->scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), fuzz::printable(text));
  check_without_user_info(text, *url);
  check_serialized(text, *url);
  if (!is_web_scheme(url->scheme)) return;
  std::string upper = std::string(text);
  for (std::size_t i = 0; i < upper.size() && upper[i] != ':'; ++i)
    if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
  FUZZ_CHECK(same(url, platform::parse_url(upper)), fuzz::printable(text));
  auto canonical = platform::parse_url(url->scheme + "://" + url->host + "/");
  FUZZ_CHECK(canonical && canonical->host == url->host, fuzz::printable(text) + " -> " + fuzz::printable(url->host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  check_host(text);
  check_address(text);
  check_reference(text);
  return 0;
}

// Addresses the navigation guard, the updater, the account commands and the crash-report client
// decide on: the host read from an address is in its canonical form (reading it again gives it
// back), a tab or a line break anywhere in the address changes nothing (the engine drops them),
// and neither do spaces around it or the case of its scheme; leaving the user info out of an
// address changes nothing else in it.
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
  return 0;
}

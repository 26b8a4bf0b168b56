#include "platform/url.h"

#include <curl/curl.h>

#include <memory>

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

}  // namespace

Result<Url> parse_url(std::string_view text) {
  std::string owned(text);
  auto colon = owned.find(':');
  if (colon != std::string::npos && owned.compare(colon, 3, "://") != 0) {
    std::string scheme = scheme_without_authority(owned);
    if (scheme.empty()) return fail("invalid address: " + owned);
    return Url{owned, scheme, ""};
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(std::string("invalid address: ") + curl_url_strerror(rc));
  return Url{owned, lower(part(u.get(), CURLUPART_SCHEME)), lower(part(u.get(), CURLUPART_HOST))};
}

}  // namespace platform

#include "platform/url.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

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

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// ---- where the authority lies ----------------------------------------------------------------

// The text after "scheme:" cut where the URL Standard's states cut it: the slashes before the
// authority, the authority (to the first "/", "?" or "#", or "\" in a special address), and
// what follows. File addresses have no authority: their host has rules of its own.
struct Sections {
  std::string_view before;  // the slashes
  std::optional<std::string_view> authority;
  std::string_view after;
};

Sections sections_of(std::string_view scheme, std::string_view rest) {
  bool special = is_special(scheme);
  std::size_t begin = 0;
  if (scheme == "file") return {{}, std::nullopt, rest};
  if (special) {
    while (begin < rest.size() && is_slash(rest[begin], true)) ++begin;
  } else if (rest.starts_with("//")) {
    begin = 2;
  } else {
    return {{}, std::nullopt, rest};
  }
  std::size_t end = std::min(rest.size(), rest.find_first_of(special ? "/\\?#" : "/?#", begin));
  return {rest.substr(0, begin), rest.substr(begin, end - begin), rest.substr(end)};
}

// ---- percent-encoding -------------------------------------------------------------------------

// The URL Standard's percent-encode sets: each holds the C0 controls and every byte past "~" (DEL
// and each byte of a character past ASCII, which the reader takes as it comes: UTF-8), and a few
// characters of its own. "%" is in none: a "%41" already written stays as it is.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  std::string_view extra;
  switch (set) {
    case EncodeSet::C0Control: break;
    case EncodeSet::Fragment: extra = " \"<>`"; break;
    case EncodeSet::Query: extra = " \"#<>"; break;
    case EncodeSet::SpecialQuery: extra = " \"#<>'"; break;
    case EncodeSet::Path: extra = " \"#<>?`{}"; break;
    case EncodeSet::Userinfo: extra = " \"#<>?`{}/:;=@[\\]^|"; break;
  }
  return c < 0x20 || c > 0x7E || extra.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percent_encoded(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (!in_set(u, set)) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

// ---- user info, host, port -------------------------------------------------------------------

// The user name runs to the first ":" of the user info, the password after it.
void read_user_info(std::string_view user_info, Url& url) {
  auto colon = user_info.find(':');
  url.username = percent_encoded(user_info.substr(0, colon), EncodeSet::Userinfo);
  if (colon != std::string_view::npos) url.password = percent_encoded(user_info.substr(colon + 1), EncodeSet::Userinfo);
}

// The host state ends the host at the first ":" outside brackets.
std::size_t host_end(std::string_view host_and_port) {
  bool in_brackets = false;
  std::size_t i = 0;
  for (; i < host_and_port.size() && (host_and_port[i] != ':' || in_brackets); ++i) {
    if (host_and_port[i] == '[') in_brackets = true;
    if (host_and_port[i] == ']') in_brackets = false;
  }
  return i;
}

// Digits only; the value is checked when the port ends. An empty port is none.
Result<std::optional<std::uint16_t>> read_port(std::string_view text) {
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return fail(kInvalidPort);
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  }
  if (value > 65535) return fail(kInvalidPort);
  if (text.empty()) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

// The authority state, then the host state, then the port state: the user info ends at the last
// "@" and nothing after it may be empty; the host is read as soon as its end is met, so a bad
// host fails before a bad port is looked at.
Result<void> read_authority(std::string_view authority, std::string_view scheme, Url& url) {
  bool special = is_special(scheme);
  if (auto at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
    read_user_info(authority.substr(0, at_sign), url);
    authority.remove_prefix(at_sign + 1);
    if (authority.empty()) return fail(kEmptyHost);
  }
  std::size_t colon = host_end(authority);
  std::string_view host = authority.substr(0, colon);
  bool port_follows = colon < authority.size();
  if (host.empty() && (special || port_follows)) return fail(kEmptyHost);
  auto parsed = special ? parse_web_host(host) : parse_opaque_host(host);
  if (!parsed) return fail(parsed.error().message);
  url.host = std::move(*parsed);
  if (!port_follows) return {};
  auto port = read_port(authority.substr(colon + 1));
  if (!port) return fail(port.error().message);
  url.port = *port == default_port(scheme) ? std::nullopt : *port;
  return {};
}

// The file host state: none, or a host where "localhost" means none. A drive letter in the
// host's place ("file://C:/x") is the path's first segment; the returned rest then starts with it.
Result<std::string_view> read_file_host(std::string_view rest, Url& url) {
  if (rest.empty() || !is_slash(rest[0], true)) return rest;
  rest.remove_prefix(1);
  if (rest.empty() || !is_slash(rest[0], true)) return rest;
  rest.remove_prefix(1);
  std::size_t end = std::min(rest.size(), rest.find_first_of("/\\?#"));
  std::string_view host = rest.substr(0, end);
  bool drive_letter = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
  if (drive_letter) return rest;
  if (!host.empty()) {
    auto parsed = parse_web_host(host);
    if (!parsed) return fail(parsed.error().message);
    url.host = *parsed == "localhost" ? std::string() : std::move(*parsed);
  }
  return rest.substr(end);
}

// ---- path, query, fragment -------------------------------------------------------------------

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

// The path state: segments at "/" ("\" too in a special address); "." goes, ".." takes the
// segment before it away (not a file address's drive letter); a dot segment at the end leaves
// an empty one.
std::string resolved_path(std::string_view text, std::string_view scheme) {
  bool special = is_special(scheme);
  bool file = scheme == "file";
  std::vector<std::string> segments;
  std::size_t at = 0;
  while (true) {
    std::size_t end = at;
    while (end < text.size() && !is_slash(text[end], special)) ++end;
    std::string_view segment = text.substr(at, end - at);
    bool last = end == text.size();
    if (is_double_dot(segment)) {
      bool keeps_drive = file && segments.size() == 1 && is_drive_letter(segments[0]) && segments[0][1] == ':';
      if (!segments.empty() && !keeps_drive) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string kept = percent_encoded(segment, EncodeSet::Path);
      if (file && segments.empty() && is_drive_letter(kept)) kept[1] = ':';
      segments.push_back(std::move(kept));
    }
    if (last) break;
    at = end + 1;
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path;
}

// What follows the authority (or the scheme, without one): the path, "?query", "#fragment",
// each percent-encoded by its own set as the URL Standard reads it, so that the address written
// out is what a browser sends: "/a b?c d'" is "/a%20b?c%20d%27" in a special address.
void read_path_query_fragment(std::string_view rest, std::string_view scheme, bool hierarchical, Url& url) {
  bool special = is_special(scheme);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encoded(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = percent_encoded(rest.substr(question + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }
  if (!hierarchical) {
    url.path = percent_encoded(rest, EncodeSet::C0Control);
    return;
  }
  // The path start state takes one slash; without any, a special address still has a path.
  if (!rest.empty() && is_slash(rest[0], special)) {
    rest.remove_prefix(1);
  } else if (rest.empty() && !special) {
    return;
  }
  url.path = resolved_path(rest, scheme);
}

Result<void> read_after_scheme(std::string_view scheme, std::string_view rest, Url& url) {
  if (scheme == "file") {
    auto after_host = read_file_host(rest, url);
    if (!after_host) return fail(after_host.error().message);
    // Without a host the path state begins at the text itself ("file:a"), or after its slash.
    std::string_view path = *after_host;
    bool leading_slash = !path.empty() && is_slash(path[0], true);
    read_path_query_fragment(leading_slash ? path : "/" + std::string(path), scheme, true, url);
    return {};
  }
  Sections sections = sections_of(scheme, rest);
  if (sections.authority) {
    if (auto read = read_authority(*sections.authority, scheme, url); !read) return read;
    read_path_query_fragment(sections.after, scheme, true, url);
    return {};
  }
  // "scheme:/path" has a path of segments; "scheme:text" an opaque one.
  read_path_query_fragment(rest, scheme, rest.starts_with('/'), url);
  return {};
}

// ---- references read against a base ---------------------------------------------------------

// "scheme://user:password@host:port": the origin and the user info, as an address writes them.
std::string authority_text(const Url& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

// The relative states of the URL Standard under a special base other than file, as one address
// that the rules without a base read to the same result: two slashes (either way round) name a
// host under the base's scheme; one slash a path from the root of the base's origin; "?" a new
// query and "#" a fragment on the base's path; anything else a path in the base's folder, whose
// "." and ".." segments the path state then resolves.
std::string joined_with_base(std::string_view reference, const Url& base) {
  if (reference.size() >= 2 && is_slash(reference[0], true) && is_slash(reference[1], true))
    return base.scheme + ":" + std::string(reference);
  std::string origin = authority_text(base);
  if (!reference.empty() && is_slash(reference[0], true)) return origin + std::string(reference);
  std::string query = base.query ? "?" + *base.query : "";
  if (reference.empty()) return origin + base.path + query;
  if (reference[0] == '?') return origin + base.path + std::string(reference);
  if (reference[0] == '#') return origin + base.path + query + std::string(reference);
  std::string_view folder = std::string_view(base.path).substr(0, base.path.rfind('/') + 1);
  return origin + std::string(folder) + std::string(reference);
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

Result<Url> parse_url(std::string_view text) {
  std::string input = cleaned(text);
  std::string_view rest = input;
  auto scheme = take_scheme(rest);
  if (!scheme) return fail(kRelativeWithoutBase);
  Url url;
  url.text = std::string(text);
  url.scheme = std::move(*scheme);
  if (auto read = read_after_scheme(url.scheme, rest, url); !read) return fail(read.error().message);
  return url;
}

Result<Url> parse_url(std::string_view text, const Url& base) {
  std::string input = cleaned(text);
  std::string_view rest = input;
  auto scheme = take_scheme(rest);
  bool takes_references = is_special(base.scheme) && base.scheme != "file";
  // The scheme state: a special scheme equal to the base's goes on as a reference without one.
  if (scheme && !(takes_references && *scheme == base.scheme)) return parse_url(text);
  if (!takes_references) return fail(kRelativeWithoutBase);
  auto url = parse_url(joined_with_base(rest, base));
  if (!url) return fail(url.error().message);
  url->text = std::string(text);
  return url;
}

std::string Url::serialized() const {
  std::string out;
  if (is_special(scheme) || !host.empty()) {
    out = authority_text(*this);
  } else {
    out = scheme + ":";
    // A path that would read as an authority keeps its place with "/.".
    if (path.starts_with("//")) out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

bool has_scheme(std::string_view text) {
  std::string input = cleaned(text);
  std::string_view rest = input;
  return take_scheme(rest).has_value();
}

std::string without_user_info(std::string_view text) {
  std::string input = cleaned(text);
  std::string_view rest = input;
  auto scheme = take_scheme(rest);
  if (!scheme) return input;
  Sections sections = sections_of(*scheme, rest);
  if (!sections.authority) return input;
  auto at_sign = sections.authority->rfind('@');
  if (at_sign == std::string_view::npos) return input;
  std::size_t scheme_length = input.size() - rest.size();
  return input.substr(0, scheme_length) + std::string(sections.before) +
         std::string(sections.authority->substr(at_sign + 1)) + std::string(sections.after);
}

}  // namespace platform

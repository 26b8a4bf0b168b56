// Web addresses read the way browsers read an address on its own (the URL Standard without a
// base address), so that the program's checks, its requests and the web view agree on where an
// address leads. Tabs and line breaks inside the address are dropped; in an http, https, ws,
// wss, ftp or file address "\" counts as "/" and user info runs to the last "@" of the
// authority ("http://evil.example\@localhost/" is on "evil.example"). Schemes and host names
// come back in lower case; hosts are read by platform/url_host.h: international names in their
// ASCII form ("xn--..."), IPv4 hosts in dotted decimal ("0x7f.1" is "127.0.0.1"), IPv6 hosts
// compressed between brackets.
//
//   auto url = platform::parse_url("HTTPS://Example.org/a?b#c");
//   // {"https", host "example.org", path "/a", query "b", fragment "c"}
//
// The steps run in the standard's order, so an address broken in several places fails on the
// first broken part: the user info is split off, the host is read when its end is met (before
// the port is looked at), then the port, then the path. A failure says why in the usual
// wording of URL parsers: "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character", "invalid
// international domain name".
//
// `parse_url(text, base)` reads a reference the way browsers read a link on a page at `base` or a
// redirect's Location: "/x", "x", "?q", "//host/x" and, under the base's own special scheme,
// "http:x" and "http:/x" are read against the base ("http:/host:1/x" is a path on the base's
// origin); a reference with another scheme stands on its own. `serialized` writes an address
// out again in the one form that every reader of these rules reads alike.
//
// `without_user_info` gives an address fit for a message or a log: the user name, password and
// "@" that the same rules find are left out, whether or not the rest of the address parses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

struct Url {
  std::string text;      // the address as given
  std::string scheme;    // lower case
  std::string username;  // percent-encoded as browsers keep it ("a@b" is "a%40b"); empty when none
  std::string password;
  std::string host;      // lower case; empty when the address has none (mailto:, data:, about:)
  std::optional<std::uint16_t> port;  // none when the address names none or the scheme's default
  // "/a/b" with "." and ".." segments resolved ("/" at least in an http, https, ws, wss, ftp or
  // file address); an address without "/" after its scheme ("mailto:x") keeps it as written.
  // Path, query and fragment are percent-encoded as browsers encode them (the URL Standard's
  // sets): controls, DEL and every byte past ASCII always; a space, '"', "<" and ">" too, except
  // in an opaque path ("mailto:a b"); "`", "{" and "}" in a path; "`" in a fragment; "'" in the
  // query of an http, https, ws, wss, ftp or file address. A "%" stays as it is, so "%41" is not
  // read as "A" and an address already encoded is not encoded twice.
  std::string path;
  std::optional<std::string> query;     // after "?", up to "#"
  std::optional<std::string> fragment;  // after "#"

  // The port a connection goes to: the one named, else the scheme's default (none when the
  // scheme has no default).
  std::optional<std::uint16_t> port_or_default() const;

  // "scheme://user:password@host:port/path?query#fragment", each part only when present; an
  // address without a host ("mailto:x") is "scheme:path...". An http or https address comes out
  // in printable ASCII alone, as a request line carries it.
  std::string serialized() const;
};

Result<Url> parse_url(std::string_view text);

// `text` read against `base`. Only a base of a special scheme other than file ("http", "https",
// "ws", "wss", "ftp") takes a reference without a scheme; against any other, such a reference
// fails as "relative URL without a base".
Result<Url> parse_url(std::string_view text, const Url& base);

// The scheme's default port: 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Whether the text begins with a scheme, so that it stands on its own ("mailto:x", "HTTP:x")
// rather than being read against a base address ("/x", "//host/x", "x", "1x:y").
bool has_scheme(std::string_view text);

// The address with its user info left out ("https://user:pw@host/x" is "https://host/x"), with
// the leading and trailing blanks, tabs and line breaks that the rules drop also gone.
std::string without_user_info(std::string_view text);

}  // namespace platform

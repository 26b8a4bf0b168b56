// The wire rules of the command bridge, kept apart from GTK so they are testable without a
// display.
//
// The bundle's pages are served as "kavra://localhost/<path>". A page invokes a command with a
// POST to "kavra://localhost/ipc/<command, percent-encoded>", on its own origin, so that no
// call is a cross-origin request (any other request, a form posted to a page too, is the
// page's): a JSON body (of any type but those named below; the bridge leaves it the type fetch
// gives a string, and sends no body at all for a call without arguments, which counts as {})
// or raw bytes ("application/octet-stream"), plus any request headers. The answer is always an
// HTTP answer with a Content-Type, never a failed load:
//   200 application/json          the command's JSON result
//   200 application/octet-stream  the command's raw bytes
//   400 application/json          a rejection: a JSON string (error text) or an error object
//
// The page's own bridge says so with the query "?bridge" and then also reads a large answer
// as a note of where to fetch it (see loopback_answers.h) and two shorter forms of bulk text,
// so that a long string never travels as JSON:
//   200 application/x-kavra-text  a string result as its raw UTF-8 (the bridge decodes it with
//                                 TextDecoder, keeping a leading U+FEFF)
//   a request "application/x-kavra-text-arg": the body is one string argument's UTF-8; the
//   header "x-kavra-args" holds the other arguments as percent-encoded JSON, with null in the
//   string's place, and "x-kavra-text-key" names the string's key (percent-encoded). The
//   command sees the very JSON object that the JSON body would have given.
//   A long string goes in parts, each encoded by WebKit while the ones before it travel: the
//   parts but the last come first as "application/x-kavra-text-part" requests with the header
//   "x-kavra-text-part: <id> <index>" (answered null, no command runs), then the call itself
//   with the last part as its body and "x-kavra-text-parts: <id> <count>". Parts are kept for
//   a minute at most and within a bound (text_parts.h); a part past it is refused (400 with
//   the text), and so is any request whose memory cannot be had.
//   Any of these string bodies may instead be the string's UTF-16 code units, in the machine's
//   byte order, with "x-kavra-text-units: utf-16" (the page copies those out faster than WebKit
//   encodes a string that is not plain ASCII); they are turned into UTF-8 on arrival. Another
//   value of that header, or the header twice, is refused.
// The fallback road (a script message with reply) carries the same outcome as an envelope
// {"ok": true, "json": "<JSON text>"} | {"ok": true, "bytes": "<base64>"} |
// {"ok": false, "error": "<JSON text>"}; values travel as JSON text so that nothing on the way
// reorders an object's keys. The page sends {token, cmd, args: "<JSON text>", headers}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "platform/utf8_validation.h"
#include "shell/context.h"
#include "shell/ipc.h"

namespace shell::gtk {

inline constexpr const char* kAssetScheme = "kavra";
inline constexpr std::string_view kBundleOrigin = "kavra://localhost";
inline constexpr std::string_view kCommandPath = "/ipc/";
static_assert(std::string_view(kAssetScheme) == shell::kAssetScheme && kBundleOrigin == "kavra://localhost" &&
              shell::kAssetHost == "localhost");

// The benchmark's bare request, answered by native code at once (only when enabled).
inline constexpr std::string_view kPingCommand = "__ping";

// "index.html" -> "kavra://localhost/index.html".
std::string bundle_page_url(std::string_view bundle_path);

// Whether a web view's current address is a page of the embedded bundle.
bool is_bundle_page_uri(std::string_view uri);

// Whether a request's Origin header names the bundle's origin. The page cannot set Origin;
// WebKit does.
bool is_bundle_origin(std::optional<std::string_view> origin);

// Whether WebKit's own headers of a command request say that a bundle page sent it. Origin,
// when there, must be the bundle's, and otherwise Referer must be a bundle page. WebKit leaves
// Origin out of a POST to the sender's own origin, but, as measured, also out of a cross-origin
// POST in mode "no-cors" (a frame of another origin inside a bundle page can send one): a
// missing Origin never means "same origin", and there the Referer, naming the other origin's
// page or absent, is what refuses the request. WebKit names an opaque origin (a sandboxed or
// data: frame) "null". No page can set either header, nor make Referer name a page of another
// origin.
bool sent_from_bundle(std::optional<std::string_view> origin, std::optional<std::string_view> referer);

// Whether a command request's address carries the page bridge's query ("...?bridge").
bool from_page_bridge(std::string_view uri);

// The command that a POST's path names ("/ipc/plugin%3Aevent%7Clisten" ->
// "plugin:event|listen", "/ipc/" -> the empty name); none for a path outside "/ipc/" or with a
// further "/".
std::optional<std::string> command_from_path(std::string_view path);

// The page's request body for `command`: raw bytes when sent as "application/octet-stream",
// else one JSON value (an empty body counts as the empty object), refused as parse_call_json
// says.
platform::Result<InvokeBody> invoke_body(std::string_view command, std::optional<std::string_view> content_type,
                                         Bytes body);

inline constexpr std::string_view kTextArgType = "application/x-kavra-text-arg";
inline constexpr std::string_view kTextAnswerType = "application/x-kavra-text";
inline constexpr std::string_view kTextPartType = "application/x-kavra-text-part";

// A string body's text. The page sends a string as UTF-8, or as its UTF-16 code units in this
// machine's byte order (which the page shares) when "x-kavra-text-units" says "utf-16"; those
// are turned into UTF-8 here. Refused: a units header given twice or naming anything else
// (only "utf-8", the default, and "utf-16" are known; see text_units), bytes that are not UTF-8
// and units that are not text (kBodyNotJson).
enum class TextUnits { Utf8, Utf16 };
platform::Result<TextUnits> text_units(const Headers& headers);
platform::Result<platform::Utf8Text> text_body(const Headers& headers, std::string body);

class TextParts;

// The arguments of an "application/x-kavra-text-arg" request: the JSON object of the
// "x-kavra-args" header with `text` (given as bytes, checked to be UTF-8) under the key of
// "x-kavra-text-key";
// with "x-kavra-text-parts", `text` is the last part and the others come from `parts`.
// Any fault gives the same text as a JSON body that does not parse; arguments nested too deeply
// are refused as parse_call_json says.
platform::Result<InvokeBody> text_arg_body(std::string_view command, const Headers& headers, platform::Utf8Text text,
                                           TextParts* parts = nullptr);
platform::Result<InvokeBody> text_arg_body(std::string_view command, const Headers& headers, std::string text,
                                           TextParts* parts = nullptr);

// An answer's bytes, owned: a reply's bytes or a string result's UTF-8, moved in, not copied.
class AnswerBody {
 public:
  AnswerBody() = default;
  AnswerBody(Bytes bytes) : owner_(std::move(bytes)) {}
  AnswerBody(std::string text) : owner_(std::move(text)) {}
  const std::uint8_t* data() const;
  std::size_t size() const;
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }

 private:
  std::variant<Bytes, std::string> owner_;
};

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;
  AnswerBody body;
};

HttpAnswer http_answer(Reply reply);

// The answer for the page's own bridge: as http_answer, but a string result that is valid
// UTF-8 goes raw as "application/x-kavra-text".
HttpAnswer bridge_answer(Reply reply);

// The script-message road's answer.
Json message_envelope(const Reply& reply);

}  // namespace shell::gtk

// The wire rules of the command bridge, kept apart from GTK so they are testable without a
// display.
//
// The bundle's pages are served as "kavra://localhost/<path>". A page invokes a command with a
// POST to "kavra-ipc://localhost/<command, percent-encoded>": a JSON body ("application/json")
// or raw bytes ("application/octet-stream") plus any request headers. The answer is always an
// HTTP answer with a Content-Type, never a failed load:
//   200 application/json          the command's JSON result
//   200 application/octet-stream  the command's raw bytes
//   400 application/json          a rejection: a JSON string (error text) or an error object
// The fallback road (a script message with reply) carries the same outcome as an envelope
// {"ok": true, "json": "<JSON text>"} | {"ok": true, "bytes": "<base64>"} |
// {"ok": false, "error": "<JSON text>"}; values travel as JSON text so that nothing on the way
// reorders an object's keys. The page sends {token, cmd, args: "<JSON text>", headers}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/context.h"
#include "shell/ipc.h"

namespace shell::gtk {

inline constexpr const char* kAssetScheme = "kavra";
inline constexpr const char* kIpcScheme = "kavra-ipc";
inline constexpr std::string_view kBundleOrigin = "kavra://localhost";
inline constexpr std::string_view kIpcBase = "kavra-ipc://localhost/";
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

// The command that an IPC request path names ("/plugin%3Aevent%7Clisten" ->
// "plugin:event|listen"); none for an empty name or a path with a further "/".
std::optional<std::string> command_from_path(std::string_view path);

// The page's request body: raw bytes when sent as "application/octet-stream", else one JSON
// value (an empty body counts as the empty object).
platform::Result<InvokeBody> invoke_body(std::optional<std::string_view> content_type, Bytes body);

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;
  Bytes body;
};

HttpAnswer http_answer(const Reply& reply);

// The script-message road's answer.
Json message_envelope(const Reply& reply);

}  // namespace shell::gtk

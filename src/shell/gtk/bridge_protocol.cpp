#include "shell/gtk/bridge_protocol.h"

#include <glib.h>

#include "platform/percent_decoding.h"

namespace shell::gtk {
namespace {

// Text that is not valid UTF-8 is replaced rather than failing the answer.
Bytes json_bytes(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

Json rejection_value(const Reply& reply) {
  return reply.kind == Reply::Kind::ErrorText ? Json(reply.text) : reply.json;
}

std::string base64(const Bytes& bytes) {
  gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

}  // namespace

std::string bundle_page_url(std::string_view bundle_path) {
  while (bundle_path.starts_with('/')) bundle_path.remove_prefix(1);
  return std::string(kBundleOrigin) + "/" + std::string(bundle_path);
}

bool is_bundle_page_uri(std::string_view uri) {
  return uri.size() > kBundleOrigin.size() && uri.starts_with(kBundleOrigin) && uri[kBundleOrigin.size()] == '/';
}

bool is_bundle_origin(std::optional<std::string_view> origin) { return origin && *origin == kBundleOrigin; }

std::optional<std::string> command_from_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  std::string name = platform::percent_decode(path);
  if (name.empty()) return std::nullopt;
  return name;
}

platform::Result<InvokeBody> invoke_body(std::optional<std::string_view> content_type, Bytes body) {
  std::string_view type = content_type.value_or("");
  if (type.starts_with("application/octet-stream")) return InvokeBody(std::move(body));
  if (body.empty()) return InvokeBody(Json::object());
  Json value = Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return platform::fail("the IPC request body is not valid JSON");
  return InvokeBody(std::move(value));
}

HttpAnswer http_answer(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
      return {200, "application/json", json_bytes(reply.json)};
    case Reply::Kind::Bytes:
      return {200, "application/octet-stream", reply.bytes};
    case Reply::Kind::ErrorText:
    case Reply::Kind::ErrorJson:
      break;
  }
  return {400, "application/json", json_bytes(rejection_value(reply))};
}

Json message_envelope(const Reply& reply) {
  auto text_of = [](const Json& value) {
    auto bytes = json_bytes(value);
    return std::string(bytes.begin(), bytes.end());
  };
  switch (reply.kind) {
    case Reply::Kind::Json:
      return {{"ok", true}, {"json", text_of(reply.json)}};
    case Reply::Kind::Bytes:
      return {{"ok", true}, {"bytes", base64(reply.bytes)}};
    case Reply::Kind::ErrorText:
    case Reply::Kind::ErrorJson:
      break;
  }
  return {{"ok", false}, {"error", text_of(rejection_value(reply))}};
}

}  // namespace shell::gtk

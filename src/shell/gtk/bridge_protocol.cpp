#include "shell/gtk/bridge_protocol.h"

#include <glib.h>

#include "platform/percent_decoding.h"
#include "platform/utf8_validation.h"

namespace shell::gtk {
namespace {

// Text that is not valid UTF-8 is replaced rather than failing the answer.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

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

// The empty name is a name like any other: the dispatcher answers it "Command  not found".
std::optional<std::string> command_from_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.find('/') != std::string_view::npos) return std::nullopt;
  return platform::percent_decode(path);
}

platform::Result<InvokeBody> invoke_body(std::string_view command, std::optional<std::string_view> content_type,
                                         Bytes body) {
  std::string_view type = content_type.value_or("");
  if (type.starts_with("application/octet-stream")) return InvokeBody(std::move(body));
  if (body.empty()) return InvokeBody(Json::object());
  auto value = parse_call_json(command, {reinterpret_cast<const char*>(body.data()), body.size()});
  if (!value) return platform::fail(std::move(value.error().message));
  return InvokeBody(std::move(value).value());
}

platform::Result<InvokeBody> text_arg_body(std::string_view command, const Headers& headers, std::string text) {
  auto args = headers.first("x-kavra-args");
  auto key = headers.first("x-kavra-text-key");
  if (!args || !key || platform::check_utf8(text)) return platform::fail(std::string(kBodyNotJson));
  auto parsed = parse_call_json(command, platform::percent_decode(*args));
  if (!parsed) return platform::fail(std::move(parsed.error().message));
  Json value = std::move(parsed).value();
  std::string name = platform::percent_decode(*key);
  if (!value.is_object() || platform::check_utf8(name)) return platform::fail(std::string(kBodyNotJson));
  value[name] = std::move(text);
  return InvokeBody(std::move(value));
}

const std::uint8_t* AnswerBody::data() const {
  if (const auto* text = std::get_if<std::string>(&owner_)) return reinterpret_cast<const std::uint8_t*>(text->data());
  return std::get<Bytes>(owner_).data();
}

std::size_t AnswerBody::size() const {
  return std::visit([](const auto& owner) { return owner.size(); }, owner_);
}

HttpAnswer http_answer(Reply reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
      return {200, "application/json", json_text(reply.json)};
    case Reply::Kind::Bytes:
      return {200, "application/octet-stream", std::move(reply.bytes)};
    case Reply::Kind::ErrorText:
    case Reply::Kind::ErrorJson:
      break;
  }
  return {400, "application/json", json_text(rejection_value(reply))};
}

HttpAnswer bridge_answer(Reply reply) {
  if (reply.kind == Reply::Kind::Json && reply.json.is_string()) {
    auto& text = reply.json.get_ref<std::string&>();
    if (reply.utf8 || !platform::check_utf8(text)) return {200, std::string(kTextAnswerType), std::move(text)};
  }
  return http_answer(std::move(reply));
}

Json message_envelope(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
      return {{"ok", true}, {"json", json_text(reply.json)}};
    case Reply::Kind::Bytes:
      return {{"ok", true}, {"bytes", base64(reply.bytes)}};
    case Reply::Kind::ErrorText:
    case Reply::Kind::ErrorJson:
      break;
  }
  return {{"ok", false}, {"error", json_text(rejection_value(reply))}};
}

}  // namespace shell::gtk

/*
 * Applies the command bridge's wire rules without GTK. The URL helpers decide whether an address,
 * Origin or Referer belongs to the bundle and which command a path names. The body readers turn a
 * request's bytes and headers into one InvokeBody, drawing on the TextParts store for split text.
 * The answer builders turn a command's Reply into an HTTP answer or a script-message envelope. A
 * File reply is read whole before either answer is built.
 */
#include "shell/gtk/bridge_protocol.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "platform/percent_decoding.h"
#include "platform/utf8_validation.h"
#include "shell/gtk/text_parts.h"

namespace shell::gtk {
namespace {

// Text that is not valid UTF-8 is replaced rather than failing the answer.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A text rejection becomes a JSON string, so a 400 always carries JSON; an error object passes as
// is.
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

bool sent_from_bundle(std::optional<std::string_view> origin, std::optional<std::string_view> referer) {
  // A present Origin decides alone, even when Referer would pass, and "null" fails the equality.
  // Only an absent Origin falls back to Referer, and a missing Referer then refuses.
  if (origin) return is_bundle_origin(origin);
  return referer && is_bundle_page_uri(*referer);
}

bool from_page_bridge(std::string_view uri) {
  auto query = uri.find('?');
  // Everything after the first '?' must be exactly "bridge"; "?bridge&x" is an ordinary call.
  return query != std::string_view::npos && uri.substr(query + 1) == "bridge";
}

// The empty name is a name like any other: the dispatcher answers it "Command  not found".
std::optional<std::string> command_from_path(std::string_view path) {
  if (!path.starts_with(kCommandPath)) return std::nullopt;
  path.remove_prefix(kCommandPath.size());
  // A further '/' in the path as sent refuses it, so "/ipc/a/b" names no command.
  if (path.find('/') != std::string_view::npos) return std::nullopt;
  return platform::percent_decode(path);
}

platform::Result<InvokeBody> invoke_body(std::string_view command, std::optional<std::string_view> content_type,
                                         Bytes body) {
  std::string_view type = content_type.value_or("");
  // This is a prefix match, so a type with parameters also counts. The body passes untouched, even
  // when empty.
  if (type.starts_with("application/octet-stream")) return InvokeBody(std::move(body));
  if (body.empty()) return InvokeBody(Json::object());
  auto value = parse_call_json(command, {reinterpret_cast<const char*>(body.data()), body.size()});
  if (!value) return platform::fail(std::move(value.error().message));
  return InvokeBody(std::move(value).value());
}

platform::Result<TextUnits> text_units(const Headers& headers) {
  constexpr std::string_view kName = "x-kavra-text-units";
  auto given = headers.first(kName);
  if (!given) return TextUnits::Utf8;
  auto named = [&](const auto& header) { return header.first == kName; };
  // Two copies of the header are refused even when they agree, so the whole header list is
  // counted.
  if (std::count_if(headers.all().begin(), headers.all().end(), named) > 1)
    return platform::fail(std::string(kName) + " is given more than once");
  if (*given == "utf-16") return TextUnits::Utf16;
  if (*given == "utf-8") return TextUnits::Utf8;
  std::string quoted = Json(*given).dump(-1, ' ', false, Json::error_handler_t::replace);
  return platform::fail("unknown " + std::string(kName) + " " + quoted + " (known: \"utf-16\", \"utf-8\")");
}

platform::Result<platform::Utf8Text> text_body(const Headers& headers, std::string body) {
  auto units = text_units(headers);
  if (!units) return platform::fail(std::move(units.error()));
  auto text = *units == TextUnits::Utf16 ? platform::utf8_from_utf16(body) : platform::checked_utf8(body);
  // Invalid UTF-8 and UTF-16 units that are not text get the same message as an unparsable JSON
  // body.
  if (!text) return platform::fail(std::string(kBodyNotJson));
  return std::move(*text);
}

platform::Result<InvokeBody> text_arg_body(std::string_view command, const Headers& headers, std::string text,
                                           TextParts* parts) {
  auto checked = platform::checked_utf8(text);
  if (!checked) return platform::fail(std::string(kBodyNotJson));
  return text_arg_body(command, headers, std::move(*checked), parts);
}

platform::Result<InvokeBody> text_arg_body(std::string_view command, const Headers& headers,
                                           platform::Utf8Text checked, TextParts* parts) {
  std::string text = std::move(checked).take();
  auto args = headers.first("x-kavra-args");
  auto key = headers.first("x-kavra-text-key");
  // Missing either header is reported like a JSON body that does not parse.
  if (!args || !key) return platform::fail(std::string(kBodyNotJson));
  // With split text, the body is only the last part. Without a store, or without a whole text from
  // take, the call is refused.
  if (auto split = headers.first("x-kavra-text-parts")) {
    auto whole = parts ? parts->take(*split, std::move(text)) : std::nullopt;
    if (!whole) return platform::fail(std::string(kBodyNotJson));
    text = std::move(*whole);
  }
  auto parsed = parse_call_json(command, platform::percent_decode(*args));
  if (!parsed) return platform::fail(std::move(parsed.error().message));
  Json value = std::move(parsed).value();
  std::string name = platform::percent_decode(*key);
  // The arguments must form an object. The decoded key must be valid UTF-8, since check_utf8
  // reports a fault only for invalid text.
  if (!value.is_object() || platform::check_utf8(name)) return platform::fail(std::string(kBodyNotJson));
  // The text takes the null placeholder's place. For example, args {"path":"a","body":null} with
  // key "body" become {"path":"a","body":"<text>"}.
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
    case Reply::Kind::File:  // a file that could not be sent from: read whole
      return http_answer(with_file_read(std::move(reply)));
    case Reply::Kind::ErrorText:
    case Reply::Kind::ErrorJson:
      break;
  }
  return {400, "application/json", json_text(rejection_value(reply))};
}

HttpAnswer bridge_answer(Reply reply) {
  if (reply.kind == Reply::Kind::Json && reply.json.is_string()) {
    auto& text = reply.json.get_ref<std::string&>();
    // The utf8 flag vouches for valid text; otherwise check_utf8 runs. Invalid text falls through
    // to http_answer, where json_text replaces bad bytes.
    if (reply.utf8 || !platform::check_utf8(text)) return {200, std::string(kTextAnswerType), std::move(text)};
  }
  return http_answer(std::move(reply));
}

Json message_envelope(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
      // The result travels as JSON text inside a string, so its object keys reach the page in
      // their order.
      return {{"ok", true}, {"json", json_text(reply.json)}};
    case Reply::Kind::Bytes:
      return {{"ok", true}, {"bytes", base64(reply.bytes)}};
    case Reply::Kind::File:
      return message_envelope(with_file_read(reply));
    case Reply::Kind::ErrorText:
    case Reply::Kind::ErrorJson:
      break;
  }
  return {{"ok", false}, {"error", json_text(rejection_value(reply))}};
}

}  // namespace shell::gtk

#include "shell/gtk/bridge_protocol.h"

#include <glib.h>

#include <charconv>
#include <cstring>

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

namespace {

// "<id> <number>" of the part headers; none for anything else.
std::optional<std::pair<std::string_view, std::size_t>> id_and_number(std::string_view header) {
  std::size_t space = header.find(' ');
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  std::string_view digits = header.substr(space + 1);
  std::size_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{header.substr(0, space), number};
}

}  // namespace

std::optional<platform::Utf8Text> text_body(const Headers& headers, std::string body) {
  bool units = headers.first("x-kavra-text-units") == std::optional<std::string_view>("utf-16");
  return units ? platform::utf8_from_utf16(body) : platform::checked_utf8(body);
}

bool TextParts::add(std::string_view header, platform::Utf8Text text, Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();)
    it = now - it->second.first_seen > lifetime_ ? entries_.erase(it) : std::next(it);
  auto part = id_and_number(header);
  if (!part) return false;
  auto [entry, fresh] = entries_.try_emplace(std::string(part->first));
  if (fresh) entry->second.first_seen = now;
  entry->second.parts[part->second] = std::move(text).take();
  return true;
}

bool TextParts::add(std::string_view header, std::string text, Clock::time_point now) {
  auto checked = platform::checked_utf8(text);
  return checked && add(header, std::move(*checked), now);
}

std::optional<std::string> TextParts::take(std::string_view header, std::string last) {
  auto whole = id_and_number(header);
  if (!whole) return std::nullopt;
  auto entry = entries_.find(whole->first);
  if (entry == entries_.end() && whole->second != 1) return std::nullopt;
  std::map<std::size_t, std::string> parts;
  if (entry != entries_.end()) {
    parts = std::move(entry->second.parts);
    entries_.erase(entry);
  }
  std::size_t count = whole->second;
  if (count == 0 || parts.size() != count - 1 || (!parts.empty() && parts.rbegin()->first != count - 2))
    return std::nullopt;
  std::size_t size = last.size();
  for (const auto& [index, text] : parts) size += text.size();
  std::string out;
  out.reserve(size);
  for (const auto& [index, text] : parts) out += text;
  out += last;
  return out;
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
  if (!args || !key) return platform::fail(std::string(kBodyNotJson));
  if (auto split = headers.first("x-kavra-text-parts")) {
    auto whole = parts ? parts->take(*split, std::move(text)) : std::nullopt;
    if (!whole) return platform::fail(std::string(kBodyNotJson));
    text = std::move(*whole);
  }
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

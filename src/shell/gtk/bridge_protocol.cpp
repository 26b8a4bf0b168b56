#include "shell/gtk/bridge_protocol.h"

#include <glib.h>

#include <algorithm>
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

bool sent_from_bundle(std::optional<std::string_view> origin, std::optional<std::string_view> referer) {
  if (origin) return is_bundle_origin(origin);
  return referer && is_bundle_page_uri(*referer);
}

bool from_page_bridge(std::string_view uri) {
  auto query = uri.find('?');
  return query != std::string_view::npos && uri.substr(query + 1) == "bridge";
}

// The empty name is a name like any other: the dispatcher answers it "Command  not found".
std::optional<std::string> command_from_path(std::string_view path) {
  if (!path.starts_with(kCommandPath)) return std::nullopt;
  path.remove_prefix(kCommandPath.size());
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

platform::Result<TextUnits> text_units(const Headers& headers) {
  constexpr std::string_view kName = "x-kavra-text-units";
  auto given = headers.first(kName);
  if (!given) return TextUnits::Utf8;
  auto named = [&](const auto& header) { return header.first == kName; };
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
  if (!text) return platform::fail(std::string(kBodyNotJson));
  return std::move(*text);
}

namespace {

// What keeping one part costs besides its text: the map nodes and the id's copy, rounded up.
constexpr std::size_t kPartCost = 256;

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

std::size_t less_or_zero(std::size_t bound, std::size_t used) { return bound > used ? bound - used : 0; }

// The text's size is what it holds: TextParts::add shrinks its buffer to it.
std::size_t charge(std::string_view id, const std::string& text) { return text.size() + id.size() + kPartCost; }

}  // namespace

void TextParts::forget(std::map<std::string, Entry, std::less<>>::iterator entry) {
  held_ -= entry->second.held;
  entries_.erase(entry);
}

platform::Result<std::size_t> TextParts::room(std::string_view header) const {
  auto part = id_and_number(header);
  if (!part) return platform::fail(std::string(kBodyNotJson));
  auto entry = entries_.find(part->first);
  std::size_t for_id = less_or_zero(limits_.per_string, entry == entries_.end() ? 0 : entry->second.held);
  std::size_t free = std::min(for_id, less_or_zero(limits_.total, held_));
  return less_or_zero(free, part->first.size() + kPartCost);
}

std::string TextParts::limit_text(Limit limit) const {
  constexpr std::string_view kRefused = "the string part does not fit: ";
  if (limit == Limit::PerString)
    return std::string(kRefused) + "the parts of one string may hold at most " + size_text(limits_.per_string);
  return std::string(kRefused) + "parts waiting for their calls may hold at most " + size_text(limits_.total);
}

// Past both bounds, a part names the one with less room left: so a part refused before its
// body is read (its size unknown, only past the room) names the same as one refused after.
std::optional<TextParts::Limit> TextParts::passed(std::size_t id_held, std::size_t total_held,
                                                  std::size_t cost) const {
  std::size_t id_room = less_or_zero(limits_.per_string, id_held);
  std::size_t total_room = less_or_zero(limits_.total, total_held);
  if (cost <= id_room && cost <= total_room) return std::nullopt;
  if (cost > id_room && (cost <= total_room || id_room <= total_room)) return Limit::PerString;
  return Limit::Total;
}

std::string TextParts::over_limit_text(std::string_view header) const {
  auto part = id_and_number(header);
  auto entry = part ? entries_.find(part->first) : entries_.end();
  std::size_t id_held = entry == entries_.end() ? 0 : entry->second.held;
  return limit_text(passed(id_held, held_, static_cast<std::size_t>(-1)).value_or(Limit::Total));
}

platform::Result<void> TextParts::add(std::string_view header, platform::Utf8Text checked, Clock::time_point now) {
  expire(now);
  auto part = id_and_number(header);
  if (!part) return platform::fail(std::string(kBodyNotJson));
  auto [id, index] = *part;
  std::string text = std::move(checked).take();
  if (text.capacity() > text.size()) text.shrink_to_fit();
  std::size_t cost = charge(id, text);
  auto entry = entries_.find(id);
  std::size_t id_held = entry == entries_.end() ? 0 : entry->second.held;
  std::size_t replaced = 0;
  if (entry != entries_.end())
    if (auto old = entry->second.parts.find(index); old != entry->second.parts.end()) replaced = charge(id, old->second);
  // A part sent again under its header takes the place of the one before.
  if (auto limit = passed(id_held - replaced, held_ - replaced, cost)) return platform::fail(limit_text(*limit));
  if (entry == entries_.end()) entry = entries_.try_emplace(std::string(id), Entry{{}, now, 0}).first;
  entry->second.parts[index] = std::move(text);
  entry->second.held += cost - replaced;
  held_ += cost - replaced;
  return {};
}

platform::Result<void> TextParts::add(std::string_view header, std::string text, Clock::time_point now) {
  auto checked = platform::checked_utf8(text);
  if (!checked) return platform::fail(std::string(kBodyNotJson));
  return add(header, std::move(*checked), now);
}

std::optional<std::string> TextParts::take(std::string_view header, std::string last) {
  auto whole = id_and_number(header);
  if (!whole) return std::nullopt;
  auto entry = entries_.find(whole->first);
  if (entry == entries_.end() && whole->second != 1) return std::nullopt;
  std::map<std::size_t, std::string> parts;
  if (entry != entries_.end()) {
    parts = std::move(entry->second.parts);
    forget(entry);
  }
  std::size_t count = whole->second;
  if (count == 0 || parts.size() != count - 1 || (!parts.empty() && parts.rbegin()->first != count - 2))
    return std::nullopt;
  std::size_t size = last.size();
  for (const auto& [index, text] : parts) size += text.size();
  std::string out;
  out.reserve(size);
  // Each part goes as soon as it is copied, so the string and its parts are not held twice.
  for (auto& [index, text] : parts) {
    out += text;
    std::string().swap(text);
  }
  out += last;
  return out;
}

bool TextParts::expire(Clock::time_point now) {
  bool any = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (now - it->second.first_seen >= limits_.lifetime) {
      forget(it);
      any = true;
    }
    it = next;
  }
  return any;
}

std::optional<TextParts::Clock::time_point> TextParts::next_expiry() const {
  std::optional<Clock::time_point> first;
  for (const auto& [id, entry] : entries_)
    if (!first || entry.first_seen < *first) first = entry.first_seen;
  if (!first) return std::nullopt;
  return *first + limits_.lifetime;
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
    case Reply::Kind::File:
      return message_envelope(with_file_read(reply));
    case Reply::Kind::ErrorText:
    case Reply::Kind::ErrorJson:
      break;
  }
  return {{"ok", false}, {"error", json_text(rejection_value(reply))}};
}

}  // namespace shell::gtk

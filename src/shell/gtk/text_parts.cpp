#include "shell/gtk/text_parts.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "shell/ipc.h"

namespace shell::gtk {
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

// A part sent again under its header takes the place of the one before: only the rest counts
// against it.
TextParts::Beside TextParts::beside(std::string_view id, std::size_t index) const {
  auto entry = entries_.find(id);
  if (entry == entries_.end()) return {0, held_};
  auto old = entry->second.parts.find(index);
  std::size_t replaced = old == entry->second.parts.end() ? 0 : charge(id, old->second);
  return {entry->second.held - replaced, held_ - replaced};
}

platform::Result<std::size_t> TextParts::room(std::string_view header) const {
  auto part = id_and_number(header);
  if (!part) return platform::fail(std::string(kBodyNotJson));
  Beside others = beside(part->first, part->second);
  std::size_t free =
      std::min(less_or_zero(limits_.per_string, others.id_held), less_or_zero(limits_.total, others.total_held));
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
  Beside others = part ? beside(part->first, part->second) : Beside{0, held_};
  return limit_text(passed(others.id_held, others.total_held, static_cast<std::size_t>(-1)).value_or(Limit::Total));
}

platform::Result<void> TextParts::add(std::string_view header, platform::Utf8Text checked, Clock::time_point now) {
  expire(now);
  auto part = id_and_number(header);
  if (!part) return platform::fail(std::string(kBodyNotJson));
  auto [id, index] = *part;
  std::string text = std::move(checked).take();
  if (text.capacity() > text.size()) text.shrink_to_fit();
  std::size_t cost = charge(id, text);
  Beside others = beside(id, index);
  if (auto limit = passed(others.id_held, others.total_held, cost)) return platform::fail(limit_text(*limit));
  auto entry = entries_.find(id);
  if (entry == entries_.end()) entry = entries_.try_emplace(std::string(id), Entry{{}, now, 0}).first;
  entry->second.parts[index] = std::move(text);
  entry->second.held = others.id_held + cost;
  held_ = others.total_held + cost;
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

}  // namespace shell::gtk

// The store of long string arguments' parts, sent by the page ahead of their calls (the
// wire form is in bridge_protocol.h): what it keeps, within which bounds, and for how long.
//
//   TextParts parts;                                        // the backend holds one, main thread
//   std::size_t most = TRY(parts.room("k7 0"));             // read a part's body no further
//   TRY(parts.add("k7 0", std::move(body)));                // else: parts.over_limit_text("k7 0")
//   auto whole = parts.take("k7 2", std::move(last_part));  // the call's string, parts forgotten
//
// Parts whose call never comes are dropped when their lifetime ends: whoever holds the store
// runs expire() when next_expiry() comes (and hands the freed pages back, give_back_memory.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/utf8_validation.h"

namespace shell::gtk {

// How much the parts of strings sent ahead of their calls may hold, and for how long.
struct TextPartLimits {
  std::chrono::milliseconds lifetime = std::chrono::minutes(1);
  std::size_t per_string = std::size_t{256} << 20;  // the parts under one id
  std::size_t total = std::size_t{512} << 20;       // all parts
};

// The parts of long string arguments sent ahead of their calls, kept until the call takes them
// or their lifetime (from the id's first part) ends, within the limits. A part is charged its
// text and a fixed cost for its keeping, so a flood of tiny parts is bounded too. A part past a
// bound is refused with "the string part does not fit: the parts of one string may hold at
// most 256 MiB" or "... parts waiting for their calls may hold at most 512 MiB" (the limits'
// sizes). Main thread only; whoever holds it lets expire() run when next_expiry() comes.
// std::bad_alloc is the one exception that may leave add and take.
class TextParts {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TextParts(TextPartLimits limits = {}) : limits_(limits) {}

  // The most text a part under this "x-kavra-text-part" header ("<id> <index>") could hold now,
  // in place of one sent before under it, for reading its body; refused (kBodyNotJson) for a
  // bad header.
  platform::Result<std::size_t> room(std::string_view header) const;
  // The refusal of a part under `header` that does not fit: which limit it passes.
  std::string over_limit_text(std::string_view header) const;
  // Keeps a part, at its real size, in place of one sent before under the same header. Parts
  // whose lifetime ended go first. Refused, with nothing held changed: a bad header or (given
  // as bytes) text that is not UTF-8 (kBodyNotJson); a part over a limit (over_limit_text).
  platform::Result<void> add(std::string_view header, platform::Utf8Text text, Clock::time_point now = Clock::now());
  platform::Result<void> add(std::string_view header, std::string text, Clock::time_point now = Clock::now());
  // The whole string: the parts 0 .. count-2 kept under the id of an "x-kavra-text-parts"
  // header ("<id> <count>"), then `last`; none when the header is bad or a part is missing.
  // The id's parts are forgotten either way, also when the string's memory cannot be had.
  std::optional<std::string> take(std::string_view header, std::string last);
  // Forgets the parts whose lifetime has ended; whether there were any.
  bool expire(Clock::time_point now = Clock::now());
  // When the oldest parts' lifetime ends; none when nothing is held.
  std::optional<Clock::time_point> next_expiry() const;
  std::size_t size() const { return entries_.size(); }  // ids
  std::size_t held() const { return held_; }            // charged bytes

 private:
  struct Entry {
    std::map<std::size_t, std::string> parts;
    Clock::time_point first_seen;
    std::size_t held = 0;
  };
  enum class Limit { PerString, Total };
  struct Beside {  // what is held besides one part
    std::size_t id_held = 0;     // under its id
    std::size_t total_held = 0;  // in all
  };
  Beside beside(std::string_view id, std::size_t index) const;
  std::optional<Limit> passed(std::size_t id_held, std::size_t total_held, std::size_t cost) const;
  std::string limit_text(Limit limit) const;
  void forget(std::map<std::string, Entry, std::less<>>::iterator entry);

  TextPartLimits limits_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::size_t held_ = 0;
};

}  // namespace shell::gtk

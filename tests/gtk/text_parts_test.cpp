// The store of strings' parts sent ahead of their calls: what it holds, within which bounds,
// and for how long.
#include "shell/gtk/text_parts.h"

#include <gtest/gtest.h>

namespace {

using namespace shell::gtk;

// Parts whose call never comes are dropped after their lifetime, counted from the first part.
TEST(TextParts, PartsWithoutTheirCallAreDroppedInTime) {
  using namespace std::chrono_literals;
  TextParts parts(TextPartLimits{100ms});
  auto start = TextParts::Clock::now();
  ASSERT_TRUE(parts.add("old 0", "a", start));
  ASSERT_TRUE(parts.add("old 1", "b", start + 90ms));
  ASSERT_TRUE(parts.add("new 0", "c", start + 101ms));
  EXPECT_EQ(parts.size(), 1u);
  EXPECT_FALSE(parts.take("old 3", "c"));
  EXPECT_EQ(parts.take("new 2", "d"), "cd");
}

// What parts may hold is bounded per string and in all; a part past a bound is refused with
// the bound's text and nothing held changes, and `room` tells a reader where the bound lies.
// Each part is charged its text, its id and a fixed cost (256 bytes).
TEST(TextParts, PartsAreHeldWithinTheirBounds) {
  constexpr std::size_t kCost = 256;
  TextParts parts(TextPartLimits{std::chrono::minutes(1), 3000, 4000});
  const std::string kilo(1000, 'k');
  auto held_by = [](std::string_view id, std::size_t text) { return text + id.size() + 256; };
  ASSERT_TRUE(parts.add("a 0", kilo));
  ASSERT_TRUE(parts.add("a 1", kilo));
  EXPECT_EQ(parts.held(), 2 * held_by("a", 1000));
  EXPECT_EQ(parts.room("a 2").value(), 3000 - 2 * held_by("a", 1000) - held_by("a", 0));
  EXPECT_EQ(parts.room("bb 0").value(), 4000 - 2 * held_by("a", 1000) - held_by("bb", 0));
  EXPECT_FALSE(parts.room("a"));

  const std::string per_string = "the string part does not fit: the parts of one string may hold at most 3000 bytes";
  const std::string total = "the string part does not fit: parts waiting for their calls may hold at most 4000 bytes";
  auto over = parts.add("a 2", std::string(3000 - 2 * held_by("a", 1000) - kCost, 'x'));  // one byte too many
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, per_string);
  EXPECT_EQ(parts.over_limit_text("a 2"), per_string);
  // The same part again takes the place of the one before, and is charged only once.
  ASSERT_TRUE(parts.add("a 1", std::string(1000, 'n')));
  EXPECT_EQ(parts.held(), 2 * held_by("a", 1000));

  ASSERT_TRUE(parts.add("b 0", kilo));
  EXPECT_EQ(parts.over_limit_text("c 0"), total);
  auto crowded = parts.add("c 0", kilo);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().message, total);
  EXPECT_EQ(parts.held(), 3 * held_by("a", 1000));

  EXPECT_EQ(parts.take("a 3", "z"), kilo + std::string(1000, 'n') + "z");
  EXPECT_EQ(parts.take("b 2", "z"), kilo + "z");
  EXPECT_EQ(parts.held(), 0u);
  ASSERT_TRUE(parts.add("c 0", kilo));
  EXPECT_EQ(parts.take("c 2", "z"), kilo + "z");

  // A flood of empty parts under ids of their own is bounded by their keeping alone.
  std::size_t empty = 0;
  while (parts.add("e" + std::to_string(empty) + " 0", std::string())) ++empty;
  EXPECT_EQ(empty, 4000 / held_by("e0", 0));
  EXPECT_LE(parts.held(), 4000u);
}

// A part sent again under its header takes the place of the one before, so the room offered to
// it counts the part it replaces, under both bounds: a part of the same size fits again where a
// new one would not.
TEST(TextParts, APartSentAgainIsOfferedTheRoomOfTheOneItReplaces) {
  TextParts parts(TextPartLimits{std::chrono::minutes(1), 3000, 4500});
  auto held_by = [](std::string_view id, std::size_t text) { return text + id.size() + 256; };
  const std::string kilo(1000, 'k'), again(1000, 'n');
  ASSERT_TRUE(parts.add("a 0", kilo));
  ASSERT_TRUE(parts.add("a 1", kilo));
  ASSERT_TRUE(parts.add("b 0", kilo));
  struct Case {
    const char* header;
    std::size_t room;
  } cases[] = {
      {"a 1", 3000 - held_by("a", 1000) - held_by("a", 0)},      // the string's bound
      {"b 0", 4500 - 2 * held_by("a", 1000) - held_by("b", 0)},  // the bound of all parts
      {"a 2", 3000 - 2 * held_by("a", 1000) - held_by("a", 0)},  // new parts take no one's place
      {"c 0", 4500 - 3 * held_by("a", 1000) - held_by("c", 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parts.room(c.header).value(), c.room) << c.header;
    EXPECT_EQ(static_cast<bool>(parts.add(c.header, again)), c.room >= again.size()) << c.header;
  }
  EXPECT_EQ(parts.held(), 3 * held_by("a", 1000));
  EXPECT_EQ(parts.take("a 3", "z"), kilo + again + "z");
  EXPECT_EQ(parts.take("b 2", "z"), again + "z");
}

// Parts go when their lifetime ends, told by next_expiry, and the store can be asked any time.
TEST(TextParts, TheNextExpiryIsTheOldestIdsEnd) {
  using namespace std::chrono_literals;
  TextParts parts(TextPartLimits{100ms});
  auto start = TextParts::Clock::now();
  EXPECT_EQ(parts.next_expiry(), std::nullopt);
  ASSERT_TRUE(parts.add("old 0", "a", start));
  ASSERT_TRUE(parts.add("new 0", "b", start + 40ms));
  ASSERT_TRUE(parts.add("old 1", "c", start + 60ms));
  EXPECT_EQ(parts.next_expiry(), start + 100ms);
  EXPECT_FALSE(parts.expire(start + 99ms));
  EXPECT_TRUE(parts.expire(start + 100ms));
  EXPECT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts.next_expiry(), start + 140ms);
  EXPECT_TRUE(parts.expire(start + 140ms));
  EXPECT_EQ(parts.held(), 0u);
  EXPECT_EQ(parts.next_expiry(), std::nullopt);
}

}  // namespace

// The UTF-8 check against GLib's validator on generated text: valid characters of every width
// and their edges, bad sequences of every kind, and ASCII runs of every length around the
// check's 32-byte strides and 64-byte blocks, so a fault sits before, on and after each edge;
// and long text, which is checked in slices on several threads, with faults around every
// place a slice may start.
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/utf8_validation.h"

namespace {

const std::vector<std::string> kCharacters = {
    "\xC2\x80", "\xDF\xBF", "\xC3\xA9",                          // two bytes
    "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",  // three, around surrogates
    "\xE2\x80\x94", "\xE6\x97\xA5",                                //
    "\xF0\x90\x80\x80", "\xF0\x9F\x8E\x89", "\xF4\x8F\xBF\xBF",  // four, to U+10FFFF
};

const std::vector<std::string> kFaults = {
    "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xF5\x80\x80\x80", "\xFF",  // never UTF-8
    "\xE0\x80\x80", "\xF0\x80\x80\x80",                                  // overlong
    "\xED\xA0\x80", "\xED\xBF\xBF",                                      // surrogates
    "\xF4\x90\x80\x80",                                                  // above U+10FFFF
    "\xC3", "\xE2\x82", "\xF0\x9F\x98",                                  // cut short
};

std::string generated(std::mt19937& random, bool with_fault) {
  std::string text;
  int pieces = std::uniform_int_distribution(1, 12)(random);
  int fault_at = with_fault ? std::uniform_int_distribution(0, pieces - 1)(random) : -1;
  for (int i = 0; i < pieces; ++i) {
    int run = std::uniform_int_distribution(0, 140)(random);
    for (int k = 0; k < run; ++k) text += static_cast<char>(std::uniform_int_distribution(1, 127)(random));
    if (i == fault_at) text += kFaults[random() % kFaults.size()];
    else text += kCharacters[random() % kCharacters.size()];
  }
  return text;
}

TEST(Utf8Check, AgreesWithGLibOnWhereTextStopsBeingUtf8) {
  std::mt19937 random(20261213);
  for (int i = 0; i < 40000; ++i) {
    std::string text = generated(random, i % 2 == 1);
    if (i % 3 == 0) text.pop_back();  // may end inside a character
    const gchar* end = nullptr;
    bool valid = g_utf8_validate_len(text.data(), text.size(), &end);
    auto bad = platform::check_utf8(text);
    ASSERT_EQ(!bad, valid) << i;
    if (bad) {
      ASSERT_EQ(bad->valid_up_to, static_cast<std::size_t>(end - text.data())) << i;
    }
  }
}

TEST(Utf8Check, LongTextIsJudgedAsAWholeWhateverTheSlices) {
  std::mt19937 random(7);
  std::string text;
  while (text.size() < (16u << 20) + 5) text += generated(random, false);
  const gchar* end = nullptr;
  ASSERT_TRUE(g_utf8_validate_len(text.data(), text.size(), &end));
  ASSERT_FALSE(platform::check_utf8(text));

  std::vector<std::size_t> places;  // where any count of slices up to eight would cut
  for (std::size_t count = 2; count <= 8; ++count)
    for (std::size_t i = 1; i < count; ++i)
      for (int delta = -3; delta <= 1; ++delta) places.push_back(i * (text.size() / count) + delta);
  places.push_back(0);
  places.push_back(text.size() - 1);
  std::string bad_text = text;
  for (std::size_t k = 0; k < places.size(); ++k) {
    std::size_t place = places[k];
    bad_text[place] = k % 2 ? '\xFF' : '\x80';  // never UTF-8; a continuation out of place
    bool valid = g_utf8_validate_len(bad_text.data(), bad_text.size(), &end);
    auto bad = platform::check_utf8(bad_text);
    ASSERT_EQ(!bad, valid) << place;
    if (bad) {
      ASSERT_EQ(bad->valid_up_to, static_cast<std::size_t>(end - bad_text.data())) << place;
    }
    bad_text[place] = text[place];
  }
  text.push_back('\xE2');  // ends inside a character
  auto cut = platform::check_utf8(text);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->to_string(), "incomplete utf-8 byte sequence from index " + std::to_string(text.size() - 1));
}

// UTF-16 units become the UTF-8 of the same characters, as GLib makes it; units that are not
// text (an odd number of bytes, a lone surrogate) are none.
TEST(Utf8FromUtf16, AgreesWithGLib) {
  auto bytes_of = [](std::u16string_view units) {
    return std::string(reinterpret_cast<const char*>(units.data()), 2 * units.size());
  };
  auto converted = [](const std::string& bytes) {
    auto text = platform::utf8_from_utf16(bytes);
    return text ? std::optional(text->str()) : std::nullopt;
  };
  auto glib = [](std::u16string_view units) -> std::optional<std::string> {
    glong written = 0;
    gchar* text = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(units.data()), static_cast<glong>(units.size()),
                                  nullptr, &written, nullptr);
    if (!text) return std::nullopt;
    std::string out(text, static_cast<std::size_t>(written));
    g_free(text);
    return out;
  };
  const std::u16string cases[] = {
      u"",
      u"a\u007f\u0080\u00e9\u07ff\u0800\ud7ff\ue000\ufeff\uffff",
      u"\U00010000\U0001F600x\U0010FFFF",
      u"a\xD800",                 // a high surrogate at the end
      u"\xDC00" u"b",             // a low one alone
      u"\xD83D\xD83D\xDE00",    // a high one before a pair
      u"\xD83D" u"x",
  };
  for (const auto& units : cases) EXPECT_EQ(converted(bytes_of(units)), glib(units)) << bytes_of(units).size();
  EXPECT_EQ(converted(bytes_of(u"\U0001F600")).value_or(""), "\xF0\x9F\x98\x80");
  EXPECT_EQ(converted(std::string("ab\0", 3)), std::nullopt);

  std::mt19937 random(16);
  for (int i = 0; i < 20000; ++i) {  // units of every kind, surrogates and all, no zero unit
    std::u16string units;
    for (int k = std::uniform_int_distribution(0, 12)(random); k > 0; --k) {
      int kind = std::uniform_int_distribution(0, 4)(random);
      char16_t low = kind == 0 ? 0x80 : kind == 1 ? 0x800 : kind == 2 ? 0xD800 : kind == 3 ? 0xDC00 : 0xE000;
      char16_t high = kind == 0 ? 0x7FF : kind == 1 ? 0xD7FF : kind == 2 ? 0xDBFF : kind == 3 ? 0xDFFF : 0xFFFF;
      units += static_cast<char16_t>(std::uniform_int_distribution<int>(low, high)(random));
      if (random() % 3 == 0) units += u'a';
    }
    ASSERT_EQ(converted(bytes_of(units)), glib(units)) << i;
  }
}

}  // namespace

// The UTF-8 check against GLib's validator on generated text: valid characters of every width
// and their edges, bad sequences of every kind, and ASCII runs of every length around the
// check's 32-byte strides and 64-byte blocks, so a fault sits before, on and after each edge.
#include <glib.h>
#include <gtest/gtest.h>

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

}  // namespace

// What the account service takes from outside before any request: trimmed addresses and codes,
// and the base address from KAVRA_PLATFORM_URL.
#include <gtest/gtest.h>

#include "account/service.h"
#include "platform/white_space.h"

namespace {

TEST(Inputs, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\n\r\v\fa b\t ", "a b"},
      {"\u00a0\u3000Me@Example.COM\u2028\u0085", "Me@Example.COM"},
      {"\u200a\u202f\u205f\u1680x\u2009", "x"},
      {" \t ", ""},
      {"", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xff x \xfe", "\xff x \xfe"},        // broken bytes are never white space
      {" \xe3\x80", "\xe3\x80"},            // a cut-off character stays
  };
  for (const auto& c : cases) EXPECT_EQ(platform::trim_white_space(c.in), c.out) << c.in;
}

TEST(Inputs, PlatformBaseFromTheEnvironment) {
  struct Case {
    const char* value;
    std::optional<std::string> base;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xff", std::nullopt},
      {"  http://127.0.0.1:8080//  ", "http://127.0.0.1:8080"},
      {"https://h/api/", "https://h/api"},
      {"\u3000https://h\u3000", "https://h"},
      {"///", ""},  // only slashes: an empty base, which reaches nothing
  };
  for (const auto& c : cases) EXPECT_EQ(account::platform_base_from(c.value), c.base) << (c.value ? c.value : "<unset>");
}

}  // namespace

/*
 * Table tests of small text helpers: OsError's description followed by its number, debug_quote's
 * escaping, utf8_replacing_bad's replacements, sibling_path's swapping of the last path part, and
 * current_executable. Each table loop prints the input beside a failure.
 */
#include <gtest/gtest.h>

#include "platform/current_executable.h"
#include "platform/debug_quote.h"
#include "platform/os_error.h"
#include "platform/utf8_validation.h"

namespace {

TEST(OsError, DescriptionThenNumber) {
  EXPECT_EQ(platform::OsError{ENOENT}.to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(platform::OsError{EACCES}.to_string(), "Permission denied (os error 13)");
}

TEST(DebugQuote, Table) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::debug_quote(c.in), c.out) << c.in;
}

// Output of a child becomes text this way: one U+FFFD per maximal bad subpart.
TEST(Utf8ReplacingBad, MaximalSubparts) {
  struct Case { std::string in; std::string out; };
  // U+FFFD in UTF-8, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii\n", "ascii\n"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"\xF0\x9F\x98" "A", r + "A"},        // a cut four-byte sequence is one replacement
      {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
      {"\xED\xA0\x80", r + r + r},          // surrogates are not characters
      {"\xE2\x82", r},                      // cut at the end
      {"a\x80" "b", "a" + r + "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::utf8_replacing_bad(c.in), c.out) << c.in;
}

TEST(SiblingPath, Table) {
  EXPECT_EQ(platform::sibling_path("/opt/kavra/kavra-editor-desktop", "matc"), std::filesystem::path("/opt/kavra/matc"));
  // A bare name with no folder gives a bare sibling name.
  EXPECT_EQ(platform::sibling_path("kavra", "matc"), std::filesystem::path("matc"));
  // A path with no file name to replace, such as root or empty, gives nullopt.
  EXPECT_EQ(platform::sibling_path("/", "matc"), std::nullopt);
  EXPECT_EQ(platform::sibling_path("", "matc"), std::nullopt);
}

TEST(CurrentExecutable, IsThisTestProgram) {
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // Holds only while the test binary is built as process_tests.
  EXPECT_EQ(exe->filename(), "process_tests");
}

}  // namespace

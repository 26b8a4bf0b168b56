// Accelerator texts as the program writes them, read into GDK key names and modifiers.
#include "shell/gtk/accelerator.h"

#include <gtest/gtest.h>

namespace {

using shell::gtk::Accelerator;
using shell::gtk::parse_accelerator;

// Each wanted value lists the GDK key name and then flags in order. CmdOrCtrl, CommandOrControl
// and Ctrl set the first flag, Shift the second and Alt the third, while Cmd alone sets only the
// fourth. Letters come out lower case, names are matched without regard to case, and "Plus" and a
// bare "+" both read as "plus".
TEST(Accelerator, ReadsTheProgramsTexts) {
  struct Case {
    const char* text;
    Accelerator want;
  };
  const Case cases[] = {
      {"CmdOrCtrl+N", {"n", true}},
      {"CmdOrCtrl+Shift+E", {"e", true, true}},
      {"CommandOrControl+Shift+S", {"s", true, true}},
      {"F11", {"F11"}},
      {"Alt+Enter", {"Return", false, false, true}},
      {"Ctrl+Alt+Shift+Delete", {"Delete", true, true, true}},
      {"Cmd+Q", {"q", false, false, false, true}},
      {"CmdOrCtrl+Plus", {"plus", true}},
      {"CmdOrCtrl++", {"plus", true}},
      {"CmdOrCtrl+=", {"equal", true}},
      {"CmdOrCtrl+1", {"1", true}},
      {"shift+pageup", {"Page_Up", false, true}},
      {"Escape", {"Escape"}},
  };
  for (const auto& c : cases) {
    auto got = parse_accelerator(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Refused inputs include an empty key, an unknown modifier or key name, F0 and F25, a second key,
// and a non-ASCII key. The `if` reads `error()` only on a failed result.
TEST(Accelerator, RefusesWhatItCannotRead) {
  for (const char* text : {"", "CmdOrCtrl+", "Hyper+N", "CmdOrCtrl+Nonsense", "F0", "F25", "Ctrl+N+M", "Ctrl+é"}) {
    auto got = parse_accelerator(text);
    EXPECT_FALSE(got) << text;
    if (!got) {
      EXPECT_EQ(got.error().message, std::string("invalid accelerator \"") + text + "\"");
    }
  }
}

}  // namespace

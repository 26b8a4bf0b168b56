#include "platform/panic.h"

#include <gtest/gtest.h>

namespace {

TEST(Panic, DescribeHasLocationThenMessageOnItsOwnLine) {
  EXPECT_EQ(platform::describe_panic({"src/a.cpp", 12, 5, "boom"}), "panicked at src/a.cpp:12:5:\nboom");
  EXPECT_EQ(platform::describe_panic({"src/a.cpp", 12, 5, ""}), "panicked at src/a.cpp:12:5");
}

// A new hook sees the report and can hand it on to the one installed before it.
TEST(Panic, HooksChain) {
  auto previous = platform::take_panic_hook();
  std::vector<std::string> seen;
  platform::set_panic_hook([&](const platform::PanicInfo& info) {
    seen.push_back("mine: " + info.message);
    (*previous)(info);
  });
  platform::report_panic("first");
  platform::set_panic_hook(*previous);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "mine: first");
}

}  // namespace

#include "platform/result.h"

#include <gtest/gtest.h>

namespace {

using platform::Result;

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return platform::fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_two(char a, char b) {
  int x = TRY(parse_digit(a));
  int y = TRY(parse_digit(b));
  return x + y;
}

// TRY passes the first error up unchanged and stops evaluating.
TEST(Result, TryReturnsFirstErrorEarly) {
  EXPECT_EQ(*sum_two('3', '4'), 7);
  auto r = sum_two('x', 'y');
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "not a digit: x");
}

}  // namespace

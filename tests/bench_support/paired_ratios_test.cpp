/*
 * Checks the bench helpers that compare two series of timings. paired_ratios divides each element
 * by its partner, up to the shorter length. ratio_verdict reports min, median and max and judges
 * the goal by the median. value_verdict prints one value against a goal, adding decimals when
 * rounding to the requested count would contradict the verdict.
 */
#include "paired_ratios.h"

#include <gtest/gtest.h>

namespace {

using bench::at_least;
using bench::at_most;

TEST(PairedRatios, AreTheRatiosOfEachPairNotOfTheExtremes) {
  // Each pair's ratio; min÷min and max÷max would give 1.0 and 0.5 here.
  auto ratios = bench::paired_ratios({2, 4, 6}, {1, 8, 3});
  EXPECT_EQ(ratios, (std::vector<double>{2, 0.5, 2}));
  EXPECT_EQ(bench::ratio_verdict({0.9, 1.3, 1.0}, at_most(1.1)),
            "paired min 0.900 median 1.000 max 1.300 of 3 (goal <= 1.1: met)");
  EXPECT_EQ(bench::ratio_verdict({1.15, 1.2, 1.0}, at_most(1.1)),
            "paired min 1.000 median 1.150 max 1.200 of 3 (goal <= 1.1: MISSED)");
  EXPECT_EQ(bench::ratio_verdict({}, at_most(1.1)), "no pairs measured (goal <= 1.1: MISSED)");
  EXPECT_EQ(bench::paired_ratios({1, 2, 3}, {1}).size(), 1u);
}

// At 0 digits, 10.3 would print as "10" and seem to meet <= 10, so it prints as 10.3. By contrast,
// 9.96 rounds to 10 and meets. Values off the bound only by arithmetic rounding count as on it.
TEST(PairedRatios, PrintEnoughDecimalsToAgreeWithTheVerdict) {
  struct Case {
    double value;
    bench::Goal goal;
    int digits;
    const char* unit;
    const char* printed;
  };
  const Case cases[] = {
      {10.3, at_most(10), 0, " %", "10.3 % (goal <= 10 %: MISSED)"},
      {10.0004, at_most(10), 1, " %", "10.0004 % (goal <= 10 %: MISSED)"},
      {9.96, at_most(10), 0, " %", "10 % (goal <= 10 %: met)"},
      {10, at_most(10), 0, " %", "10 % (goal <= 10 %: met)"},
      {1.1004, at_most(1.1), 3, "", "1.1004 (goal <= 1.1: MISSED)"},
      {1.0996, at_most(1.1), 3, "", "1.100 (goal <= 1.1: met)"},
      // On the bound but for the rounding of the arithmetic that gave it.
      {1.1 + 2e-16, at_most(1.1), 3, "", "1.100 (goal <= 1.1: met)"},
      {3.9 * 0.9 / 3.9, at_least(0.9), 2, "", "0.90 (goal >= 0.9: met)"},
      {0.8996, at_least(0.9), 2, "x", "0.8996x (goal >= 0.9x: MISSED)"},
      {0.9004, at_least(0.9), 2, "x", "0.90x (goal >= 0.9x: met)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bench::value_verdict(c.value, c.goal, c.digits, c.unit), c.printed) << c.value;
}

// The median needs four decimals to show that it misses, so min and max are printed with four as
// well.
TEST(PairedRatios, TheMedianDecidesAndAllThreeShareItsDecimals) {
  EXPECT_EQ(bench::ratio_verdict({1.05, 1.1003, 1.2}, at_most(1.1)),
            "paired min 1.0500 median 1.1003 max 1.2000 of 3 (goal <= 1.1: MISSED)");
}

}  // namespace

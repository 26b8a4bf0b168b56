// How a benchmark compares its figures with their floor and prints the outcome: the ratio of
// each interleaved pair (ours ÷ floor, the two measured one right after the other), the
// min/median/max of those ratios, and the goal's verdict taken from the median. Numbers are
// printed with enough decimals that they agree with the verdict: a rise of 10.03 % against a
// goal of 10 % prints as "10.03", never "10.0".
//
//   auto ratios = bench::paired_ratios(program_ms, bare_ms);
//   std::printf("ratio program / bare: %s\n", bench::ratio_verdict(ratios, bench::at_most(1.1)).c_str());
//   // ratio program / bare: paired min 0.981 median 1.043 max 1.210 of 40 (goal <= 1.1: met)
#pragma once

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Goal {
  enum class Kind { AtMost, AtLeast };
  Kind kind = Kind::AtMost;
  double bound = 1;
  // A value equal to the bound but for the rounding of its arithmetic (22 / 20 against 1.1)
  // stands on the bound.
  bool met_by(double value) const {
    double slack = std::abs(bound) * 1e-12;
    return kind == Kind::AtMost ? value <= bound + slack : value >= bound - slack;
  }
};

inline Goal at_most(double bound) { return {Goal::Kind::AtMost, bound}; }
inline Goal at_least(double bound) { return {Goal::Kind::AtLeast, bound}; }

// ours[i] / floor[i] for every pair i; pairs past the shorter list are left out.
std::vector<double> paired_ratios(const std::vector<double>& ours, const std::vector<double>& floor);

// The number of decimals, from `digits` up, at which `value` printed still stands on the same
// side of the goal's bound as the value itself.
int agreeing_digits(double value, const Goal& goal, int digits);

// "<= 1.1" or ">= 0.9", with `unit` after the bound.
std::string goal_text(const Goal& goal, std::string_view unit = {});

// "1.043 (goal <= 1.1: met)"; with a unit: "10.03 % (goal <= 10 %: MISSED)".
std::string value_verdict(double value, const Goal& goal, int digits = 3, std::string_view unit = {});

// "paired min 0.981 median 1.043 max 1.210 of 40 (goal <= 1.1: met)": the verdict is the
// median's; no pairs at all is "no pairs measured (goal <= 1.1: MISSED)".
std::string ratio_verdict(const std::vector<double>& ratios, const Goal& goal, int digits = 3);

}  // namespace bench

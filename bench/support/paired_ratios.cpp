/*
 * Turns paired benchmark figures into a printed verdict whose decimals agree with it.
 * paired_ratios divides the lists element by element, ratio_verdict takes their spread, and
 * agreeing_digits picks the decimals from the median. verdict joins goal_text with met or MISSED.
 */
#include "paired_ratios.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "page_bench.h"

namespace bench {
namespace {

constexpr int kMostDigits = 9;

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// The shortest form of a bound: "1.1", "0.9", "10".
std::string bound_text(double bound) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

std::string verdict(const Goal& goal, bool met, std::string_view unit) {
  return "(goal " + goal_text(goal, unit) + ": " + (met ? "met" : "MISSED") + ")";
}

}  // namespace

std::vector<double> paired_ratios(const std::vector<double>& ours, const std::vector<double>& floor) {
  std::vector<double> ratios;
  // A zero floor gives an infinite or NaN ratio; agreeing_digits leaves the decimals unchanged for
  // such values.
  for (std::size_t i = 0; i < std::min(ours.size(), floor.size()); ++i) ratios.push_back(ours[i] / floor[i]);
  return ratios;
}

// For example, 1.1003 against <= 1.1 from 3 digits: the value misses, but "1.100" reads as 1.1 and
// meets, so it tries 4; "1.1003" misses, so 4 is returned. The search stops at kMostDigits.
int agreeing_digits(double value, const Goal& goal, int digits) {
  if (!std::isfinite(value)) return digits;
  bool met = goal.met_by(value);
  for (; digits < kMostDigits; ++digits) {
    double shown = std::strtod(fixed(value, digits).c_str(), nullptr);
    if (goal.met_by(shown) == met) break;
  }
  return digits;
}

std::string goal_text(const Goal& goal, std::string_view unit) {
  return std::string(goal.kind == Goal::Kind::AtMost ? "<= " : ">= ") + bound_text(goal.bound) + std::string(unit);
}

std::string value_verdict(double value, const Goal& goal, int digits, std::string_view unit) {
  return fixed(value, agreeing_digits(value, goal, digits)) + std::string(unit) + " " +
         verdict(goal, goal.met_by(value), unit);
}

std::string ratio_verdict(const std::vector<double>& ratios, const Goal& goal, int digits) {
  // With no pairs, the goal counts as missed.
  if (ratios.empty()) return "no pairs measured " + verdict(goal, false, {});
  Spread s = spread_of(ratios);
  // One decimal count, taken from the median, is used for min, median and max alike.
  int shown = agreeing_digits(s.median, goal, digits);
  return "paired min " + fixed(s.min, shown) + " median " + fixed(s.median, shown) + " max " + fixed(s.max, shown) +
         " of " + std::to_string(ratios.size()) + " " + verdict(goal, goal.met_by(s.median), {});
}

}  // namespace bench

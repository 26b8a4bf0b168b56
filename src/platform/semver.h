// Semantic versions (semver.org 2.0.0): parsing and precedence.
//
//   auto v = platform::SemVer::parse("0.14.0-beta.2+build.7");
//   if (v && *v > platform::SemVer::parse("0.13.0").value()) ...
//
// Build metadata is kept but takes no part in precedence: "1.0.0+a" and "1.0.0+b" are equal.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty: a release
  std::string build;

  static Result<SemVer> parse(std::string_view text);

  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace platform

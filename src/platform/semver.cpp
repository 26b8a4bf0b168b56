/*
 * Parses a version by taking build metadata after the first "+", then the pre-release after the
 * first "-", then requiring exactly three dot-separated numbers. Comparison orders by the core
 * numbers, then puts a release above its pre-releases, then compares pre-release identifiers in
 * turn.
 */
#include "platform/semver.h"

#include <charconv>
#include <tuple>

namespace platform {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Always yields at least one part: "" gives one empty part, and "a..b" gives an empty middle part,
// which is_identifier then rejects.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A numeric part without leading zeros.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // from_chars fails on values above 2^64-1, so an overflowing number is refused rather than
  // wrapped.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    // For example, "10" against "9" is decided by length, and "12" against "19" by characters.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below any alphanumeric one, so 1.0.0-1 < 1.0.0-alpha.
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    for (auto id : split_dots(v.build))
      if (!is_identifier(id)) return fail("invalid build metadata in version " + std::string(text));
    text = text.substr(0, plus);
  }
  // Searched only after the build part is cut off, so a "-" in build metadata is never taken for a
  // pre-release.
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0'))
        return fail("invalid pre-release in version " + std::string(text));
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch))
    return fail("not a semantic version: " + std::string(text));
  return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  // When one side has no pre-release, true <=> false is greater: 1.0.0 ranks above 1.0.0-rc.1, and
  // two releases compare equal.
  if (pre.empty() || other.pre.empty()) return pre.empty() <=> other.pre.empty();
  for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i)
    if (auto c = compare_identifier(pre[i], other.pre[i]); c != 0) return c;
  // When every shared identifier is equal, the side with more identifiers ranks higher: alpha <
  // alpha.1.
  return pre.size() <=> other.pre.size();
}

}  // namespace platform

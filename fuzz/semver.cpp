// Semantic versions from the update feed and the page: an accepted text is the one canonical
// writing of its version, and precedence is a total order (antisymmetric and transitive).
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/semver.h"
#include "split.h"

namespace {

using platform::SemVer;

std::string written(const SemVer& v) {
  std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) text += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) text += "+" + v.build;
  return text;
}

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<SemVer> versions;
  for (std::string_view text : fuzz::split_lines(fuzz::as_text(data, size), 3)) {
    auto parsed = SemVer::parse(text);
    if (!parsed) continue;
    FUZZ_CHECK(written(*parsed) == text, std::string(text) + " reads as " + written(*parsed));
    versions.push_back(std::move(parsed).value());
  }
  for (const SemVer& a : versions) {
    FUZZ_CHECK(a == a, written(a));
    for (const SemVer& b : versions) {
      FUZZ_CHECK((a <=> b) == reversed(b <=> a), written(a) + " against " + written(b));
      for (const SemVer& c : versions)
        if (a <= b && b <= c) FUZZ_CHECK(a <= c, written(a) + " <= " + written(b) + " <= " + written(c));
    }
  }
  return 0;
}

// The path rules of archive unpacking: an entry path that is accepted, and a link target that
// is said to stay inside, lead to a place inside the folder.
//
// An input is an entry path and a link target on two lines.
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "platform/archive.h"
#include "split.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFolder = "/unpacked/into";

// The folder itself counts as inside.
bool inside(const fs::path& path) {
  auto rel = path.lexically_normal().lexically_relative(kFolder);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split_lines(fuzz::as_text(data, size), 2);
  auto entry = platform::contained_entry_path(parts[0]);
  if (!entry) return 0;
  std::string shown = entry->string();
  FUZZ_CHECK(entry->is_relative() && !entry->has_root_name(), shown);
  for (const auto& c : *entry) FUZZ_CHECK(c != "..", shown);
  FUZZ_CHECK(inside(kFolder / *entry), shown);
  if (parts.size() < 2 || !platform::link_stays_inside(*entry, parts[1])) return 0;
  fs::path target{std::string(parts[1])};
  FUZZ_CHECK(target.is_relative(), std::string(parts[1]));
  FUZZ_CHECK(inside(kFolder / entry->parent_path() / target), shown + " -> " + std::string(parts[1]));
  return 0;
}

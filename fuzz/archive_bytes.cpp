// Update archives, unpacked for real: whether the archive is taken or refused, nothing lands
// outside the folder — no file beside it, no link that leads out, no hard link shared with a
// file outside, no device, pipe or socket, no set-id bit.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "fuzz_check.h"
#include "platform/archive.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The names of one file found inside the folder, and all the names it has.
struct HardLinks {
  nlink_t inside = 0;
  nlink_t all = 0;
};

bool within(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

void check_entry(const fs::directory_entry& entry, const fs::path& into,
                 std::map<ino_t, HardLinks>& hard_links) {
  struct stat info {};
  FUZZ_CHECK(::lstat(entry.path().c_str(), &info) == 0, entry.path().string());
  std::string shown = entry.path().lexically_relative(into).string();
  FUZZ_CHECK(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode), shown + ": a special file");
  FUZZ_CHECK((info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0, shown + ": a set-id or sticky bit");
  if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
    auto& links = hard_links[info.st_ino];
    ++links.inside;
    links.all = info.st_nlink;
  }
  std::error_code ec;
  auto resolved = fs::weakly_canonical(entry.path(), ec);
  if (!ec) FUZZ_CHECK(within(resolved, into), shown + " leads to " + resolved.string());
  (void)fs::canonical(entry.path(), ec);  // a loop of links ends in ELOOP, which is harmless
}

void check_folder(const fs::path& outer, const fs::path& into) {
  for (const auto& beside : fs::directory_iterator(outer))
    FUZZ_CHECK(beside.path() == into, "landed beside the folder: " + beside.path().filename().string());
  std::map<ino_t, HardLinks> hard_links;
  for (const auto& entry : fs::recursive_directory_iterator(into)) check_entry(entry, into, hard_links);
  for (const auto& [inode, links] : hard_links)
    FUZZ_CHECK(links.inside == links.all, "a hard link shared with a file outside the folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto outer = platform::TempDir::create("kavra-fuzz-archive-");
  if (!outer) std::abort();
  fs::path into = outer->path() / "into";
  fs::create_directory(into);
  auto root = fs::canonical(into);
  // As the updater does: measure first, then unpack no more than the entries declared.
  platform::ArchiveSource source(fuzz::as_text(data, size));
  if (auto declared = platform::measure_archive(source, {.bytes = 64u << 20, .entries = 10000}))
    (void)platform::extract_archive(source, into, *declared);
  check_folder(fs::canonical(outer->path()), root);
  return 0;
}

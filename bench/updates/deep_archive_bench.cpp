// The time to measure and unpack the same number of files at two depths of folders: 200 files
// at 150 levels and at 1,500 levels, one character a level, side by side in the deepest folder.
// With the cost of an entry at most linear in its depth, the deeper archive takes at most about
// ten times as long (its paths are ten times as long); a cost that grows with the square of
// the depth shows as a hundred times.
//
//   deep_archive_bench [files] [shallow levels] [deep levels]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/temp_dir.h"
#include "updates/signing.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string archive_of(std::size_t files, std::size_t levels) {
  std::string folders = "A.app";
  for (std::size_t i = 0; i < levels; ++i) folders += "/d";
  std::vector<update_test::Entry> entries;
  for (std::size_t i = 0; i < files; ++i) entries.push_back({folders + "/f" + std::to_string(i), "x"});
  return update_test::make_archive(entries);
}

// Seconds to measure and unpack the archive into a fresh folder; negative when it fails.
double seconds_to_unpack(const std::string& archive) {
  auto dir = platform::TempDir::create("kavra-deep-archive-");
  if (!dir) return -1;
  const auto into = dir->path() / "u";
  std::filesystem::create_directory(into);
  const auto start = Clock::now();
  auto size = platform::measure_archive(archive, {.bytes = 1 << 30, .entries = 1000000},
                                        platform::PathRoom::below(into));
  if (!size) {
    std::fprintf(stderr, "deep_archive_bench: %s\n", size.error().message.c_str());
    return -1;
  }
  if (auto done = platform::extract_archive(archive, into, *size); !done) {
    std::fprintf(stderr, "deep_archive_bench: %s\n", done.error().message.c_str());
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const std::size_t shallow = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 150;
  const std::size_t deep = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1500;
  const double a = seconds_to_unpack(archive_of(files, shallow));
  const double b = seconds_to_unpack(archive_of(files, deep));
  if (a < 0 || b < 0) return 1;
  std::printf("%zu files at %zu levels: %.3f s\n", files, shallow, a);
  std::printf("%zu files at %zu levels: %.3f s\n", files, deep, b);
  std::printf("ratio %.1f for %.1f times the depth\n", b / a, static_cast<double>(deep) / static_cast<double>(shallow));
  return 0;
}

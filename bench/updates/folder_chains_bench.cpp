// An update archive whose files each lie at the bottom of a chain of folders of their own: the
// same 3,000 folders as 20 chains of 150 levels and as 2 chains of 1,500. The program
// measures the archive, unpacks it and removes what it unpacked; the floor is a bare program
// that makes the same chains with mkdirat, a level at a time, flushing each file and folder as
// the unpack does, and removes them by unlinkat, climbing through "..". Both are timed in one
// run, alternating, and each round's pair compared. Goal: ratio <= 3 at both depths (the
// median of the paired ratios); a walk that grew with the square of the depth would be ten
// times further off at 1,500 levels than at 150.
//
//   folder_chains_bench [rounds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "page_bench.h"
#include "paired_ratios.h"
#include "platform/archive.h"
#include "platform/temp_dir.h"
#include "updates/signing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr platform::ArchiveSize kBounds{.bytes = std::uint64_t{1} << 30, .entries = 100000};

[[noreturn]] void cannot_run(const std::string& why) {
  std::fprintf(stderr, "folder_chains_bench: %s\n", why.c_str());
  std::exit(1);
}

void check(bool ok, const std::string& what) {
  if (!ok) cannot_run(what + ": " + std::strerror(errno));
}

template <class F>
double time_ms(F f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One chain made the bare way below `top`: its folders one by one, the file at the bottom,
// then each folder flushed on the way back up.
void make_chain(int top, const std::string& first, std::size_t levels) {
  int at = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  for (std::size_t i = 0; i < levels; ++i) {
    const char* name = i == 0 ? first.c_str() : "d";
    check(::mkdirat(at, name, 0700) == 0, "mkdirat");
    int below = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    check(below >= 0, "openat");
    ::close(at);
    at = below;
  }
  int file = ::openat(at, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  check(file >= 0 && ::write(file, "x", 1) == 1 && ::fsync(file) == 0, "the file");
  ::close(file);
  for (std::size_t i = 0; i < levels; ++i) {
    check(::fsync(at) == 0, "fsync");
    int up = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(up >= 0, "openat ..");
    ::close(at);
    at = up;
  }
  ::close(at);
}

// One chain removed the bare way: down to the bottom, then each folder removed from the one
// above it.
void remove_chain(int top, const std::string& first, std::size_t levels) {
  int at = ::openat(top, first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  check(at >= 0, "openat");
  for (std::size_t i = 1; i < levels; ++i) {
    int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    check(below >= 0, "openat");
    ::close(at);
    at = below;
  }
  check(::unlinkat(at, "f", 0) == 0, "unlinkat");
  for (std::size_t i = 1; i < levels; ++i) {
    int up = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(up >= 0 && ::unlinkat(up, "d", AT_REMOVEDIR) == 0, "unlinkat a folder");
    ::close(at);
    at = up;
  }
  ::close(at);
  check(::unlinkat(top, first.c_str(), AT_REMOVEDIR) == 0, "unlinkat a chain");
}

void compare(const fs::path& dir, std::size_t chains, std::size_t levels, int rounds) {
  // The archive's chains lie below "A.app" in "c0", "c1", ...; the bare chains the same way.
  const auto archive = update_test::make_archive(update_test::files_in_chains("A.app", chains, levels));
  const fs::path ours = dir / "ours", bare = dir / "bare";
  std::vector<double> t_ours, t_bare;
  auto run_ours = [&] {
    fs::create_directory(ours);
    auto size = platform::measure_archive(archive, kBounds, platform::PathRoom::below(ours));
    if (!size) cannot_run(size.error().message);
    if (auto done = platform::extract_archive(archive, ours, *size); !done) cannot_run(done.error().message);
    if (auto removed = platform::remove_tree(ours); !removed) cannot_run(removed.error().message);
  };
  auto run_bare = [&] {
    fs::create_directory(bare);
    int top = ::open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(top >= 0, "open");
    for (std::size_t i = 0; i < chains; ++i) make_chain(top, "c" + std::to_string(i), levels);
    check(::fsync(top) == 0, "fsync");
    for (std::size_t i = 0; i < chains; ++i) remove_chain(top, "c" + std::to_string(i), levels);
    ::close(top);
    check(::rmdir(bare.c_str()) == 0, "rmdir");
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2) {
      t_ours.push_back(time_ms(run_ours));
      t_bare.push_back(time_ms(run_bare));
    } else {
      t_bare.push_back(time_ms(run_bare));
      t_ours.push_back(time_ms(run_ours));
    }
  }
  std::printf("%4zu chains of %4zu folders: measure, unpack and remove %s ms; bare make and remove %s ms (min/median/max of %d)\n",
              chains, levels, bench::to_text(bench::spread_of(t_ours), 1).c_str(),
              bench::to_text(bench::spread_of(t_bare), 1).c_str(), rounds);
  std::printf("%30s ratio, each round's pair: %s\n", "",
              bench::ratio_verdict(bench::paired_ratios(t_ours, t_bare), bench::at_most(3)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto dir = platform::TempDir::create("kavra-chains-bench-");
  if (!dir) cannot_run("cannot make a temporary folder");
  compare(dir->path(), 20, 150, rounds);
  compare(dir->path(), 2, 1500, rounds);
  return 0;
}

// Opening below a folder without leaving it, whatever openat2 answers: the kernel's own lookup,
// or the walk taken where the kernel has none, a sandbox refuses the call, or it keeps asking
// to be retried. Each way finds the same paths and refuses the same ones.
#include "platform/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/temp_dir.h"
#include "platform/whole_file.h"

namespace {

namespace fs = std::filesystem;

struct Answer {
  const char* name;
  std::function<int(int)> openat2;  // unset: the kernel answers
  bool finds = true;                // false: every lookup is refused
};

struct Lookup {
  const char* path;
  bool found;
};

constexpr Lookup kLookups[] = {
    {"Contents/MacOS/real", true},
    {"Contents/MacOS/exe", true},  // -> ../MacOS/real
    {"Contents/MacOS/same", true},  // -> real
    {"Contents/../Contents/MacOS/real", true},
    {"Contents/MacOS/chain", true},  // -> exe
    {"Contents/MacOS/out", false},   // -> ../../../outside
    {"../outside", false},
    {"Contents/MacOS/absolute", false},  // -> the same file by its absolute path
    {"Contents/MacOS/loop", false},      // -> loop
    {"Contents/MacOS/missing", false},
    {"Contents/MacOS/real/more", false},
};

class OpenBeneath : public ::testing::Test {
 protected:
  platform::TempDir dir = std::move(platform::TempDir::create("kavra-beneath-").value());
  fs::path bundle = dir.path() / "Kavra.app";
  fs::path real = bundle / "Contents/MacOS/real";
  platform::UniqueFd folder;

  void SetUp() override {
    fs::create_directories(real.parent_path());
    ASSERT_TRUE(platform::write_whole_file(real, "real").ok());
    ASSERT_TRUE(platform::write_whole_file(dir.path() / "outside", "outside").ok());
    const auto macos = real.parent_path();
    fs::create_symlink("../MacOS/real", macos / "exe");
    fs::create_symlink("real", macos / "same");
    fs::create_symlink("exe", macos / "chain");
    fs::create_symlink("../../../outside", macos / "out");
    fs::create_symlink(real, macos / "absolute");
    fs::create_symlink("loop", macos / "loop");
    folder = platform::UniqueFd(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
  }

  bool is_real(int fd) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(real.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
};

TEST_F(OpenBeneath, EveryAnswerOfOpenat2FindsTheSamePaths) {
  auto again_then_kernel = [](int attempt) { return attempt < 2 ? EAGAIN : 0; };
  const Answer answers[] = {
      {"the kernel", nullptr},
      {"no openat2 (ENOSYS)", [](int) { return ENOSYS; }},
      {"a sandbox that refuses calls it does not know (EPERM)", [](int) { return EPERM; }},
      {"a rename elsewhere twice (EAGAIN), then the kernel", again_then_kernel},
      {"a rename elsewhere at every try (EAGAIN)", [](int) { return EAGAIN; }},
      {"any other refusal (EACCES)", [](int) { return EACCES; }, false},
  };
  for (const auto& answer : answers) {
    for (const auto& lookup : kLookups) {
      int calls = 0;
      platform::BeneathSeams seams;
      if (answer.openat2) {
        seams.openat2_answer = [&](int attempt) {
          EXPECT_EQ(attempt, calls) << answer.name;
          ++calls;
          return answer.openat2(attempt);
        };
      }
      auto found = platform::open_beneath(folder.get(), lookup.path, seams);
      const bool expected = answer.finds && lookup.found;
      EXPECT_EQ(found.ok(), expected) << answer.name << ": " << lookup.path;
      if (found.ok()) {
        EXPECT_TRUE(is_real(found->get())) << answer.name << ": " << lookup.path;
      }
      if (answer.openat2) {
        EXPECT_LE(calls, 16) << answer.name << ": retried without bound";
      }
    }
  }
}

// A retried call is made again, not answered from the first refusal.
TEST_F(OpenBeneath, ARetriedLookupReachesTheKernel) {
  int calls = 0;
  platform::BeneathSeams seams{.openat2_answer = [&](int attempt) {
    ++calls;
    return attempt < 2 ? EAGAIN : 0;
  }};
  auto found = platform::open_beneath(folder.get(), "Contents/MacOS/exe", seams);
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  // The third call reaches the kernel, which on a busy machine may itself ask once more (a rename
  // anywhere meanwhile); found by a call, not by the walk that follows the last one.
  EXPECT_GE(calls, 3);
  EXPECT_LT(calls, 8);
}

// With RESOLVE_BENEATH the kernel gives up on a ".." step whenever any rename runs anywhere on
// the system meanwhile; a lookup through an in-bundle link with ".." still finds its file while
// renames run elsewhere without pause.
TEST_F(OpenBeneath, ALookupWhileRenamesRunElsewhereFindsItsFile) {
  const auto elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_TRUE(platform::write_whole_file(elsewhere / "a", "x").ok());
  std::atomic<bool> stop = false;
  std::thread renamer([&] {
    const auto a = elsewhere / "a", b = elsewhere / "b";
    while (!stop) {
      (void)::rename(a.c_str(), b.c_str());
      (void)::rename(b.c_str(), a.c_str());
    }
  });
  int refused = 0;
  for (int i = 0; i < 5000; ++i) refused += !platform::open_beneath(folder.get(), "Contents/MacOS/exe").ok();
  stop = true;
  renamer.join();
  EXPECT_EQ(refused, 0);
}

}  // namespace

// Reading an open file by ranges: the exact bytes of every range, from several threads at once,
// and a read that refuses to hand out bytes of a file that changed since it was opened.
#include "platform/file_ranges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files_folder.h"
#include "platform/whole_file.h"

namespace fs = std::filesystem;

namespace {

using platform_test::pattern;

class FileRangesTest : public platform_test::FilesFolder {
 protected:
  static platform::FileRanges open(const fs::path& p) {
    platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    EXPECT_EQ(::fstat(fd.get(), &info), 0);
    return platform::FileRanges(std::move(fd), info);
  }
  static std::string read(const platform::FileRanges& file, std::uint64_t start, std::uint64_t end,
                          std::string* error = nullptr) {
    std::vector<std::uint8_t> into(end - start);
    auto r = file.read(start, into);
    if (!r) {
      if (error) *error = r.error().message;
      return "failed";
    }
    return std::string(into.begin(), into.end());
  }
};

TEST_F(FileRangesTest, ReadsExactlyEachRangeFromManyThreadsAtOnce) {
  const std::string content = pattern((3u << 20) + 7);
  auto file = open(write("f", content));
  ASSERT_EQ(file.size(), content.size());
  struct Range {
    std::uint64_t start, end;
  } ranges[] = {{0, content.size()}, {0, 1}, {1, 2}, {1u << 20, 2u << 20}, {(2u << 20), content.size()},
                {content.size() - 1, content.size()}, {12345, 12345}};
  std::vector<std::string> got(std::size(ranges));
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < std::size(ranges); ++i)
    readers.emplace_back([&, i] { got[i] = read(file, ranges[i].start, ranges[i].end); });
  for (auto& t : readers) t.join();
  for (std::size_t i = 0; i < std::size(ranges); ++i)
    EXPECT_TRUE(got[i] == content.substr(ranges[i].start, ranges[i].end - ranges[i].start)) << ranges[i].start;
  // Past the size of the opening there is nothing to give.
  std::string error;
  EXPECT_EQ(read(file, content.size() - 1, content.size() + 1, &error), "failed");
  EXPECT_EQ(error, platform::FileRanges::kChanged);
}

// Whatever changes the open file in place, every range fails from then on, also one that the
// file still holds: its bytes could belong to either version. A file replaced by rename is not
// the open one: its reader goes on with the bytes it opened.
TEST_F(FileRangesTest, RefusesAFileChangedSinceItWasOpened) {
  const std::string content = pattern(100000);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"shorter", [](const fs::path& p) { fs::resize_file(p, 50000); }},
      {"empty", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"longer", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"rewritten, same size", [&](const fs::path& p) {
         platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(::pwrite(fd.get(), "x", 1, 10), 1);
         // A modification time that surely differs from the opening's, however coarse the clock.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
         ASSERT_EQ(::futimens(fd.get(), times), 0);
       }},
  };
  for (const auto& c : cases) {
    fs::path p = write(c.name, content);
    auto file = open(p);
    ASSERT_EQ(read(file, 0, 1000), content.substr(0, 1000)) << c.name;
    c.change(p);
    for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{60000}}) {
      std::string error;
      EXPECT_EQ(read(file, start, start + 1000, &error), "failed") << c.name << " " << start;
      EXPECT_EQ(error, platform::FileRanges::kChanged) << c.name << " " << start;
    }
  }
  fs::path p = write("replaced", content);
  auto file = open(p);
  fs::path other = write("other", "new contents");
  fs::rename(other, p);
  EXPECT_TRUE(read(file, 0, content.size()) == content);
}

// Read whole, nothing was promised yet: a file that grew or shrank is read as it now is.
TEST_F(FileRangesTest, AWholeReadFollowsTheFile) {
  const std::string content = pattern(70000);
  for (std::size_t now : {std::size_t{0}, std::size_t{1}, std::size_t{69999}, std::size_t{70001}, std::size_t{200000}}) {
    fs::path p = write("whole", content);
    auto file = open(p);
    std::string changed = pattern(now);
    ASSERT_TRUE(platform::write_whole_file(p, changed).ok());  // in place: truncated, then written
    auto bytes = file.read_whole();
    ASSERT_TRUE(bytes.ok()) << now;
    EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == changed) << now;
  }
}

// An answer may be read whole more than once (and by ranges between): each read gives all of
// its bytes, whatever the reads before it did.
TEST_F(FileRangesTest, AWholeReadCanBeRepeated) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
    const std::string content = pattern(size);
    auto file = open(write("again", content));
    for (int round = 0; round < 3; ++round) {
      auto bytes = file.read_whole();
      ASSERT_TRUE(bytes.ok()) << size << " " << round;
      EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == content) << size << " " << round;
      if (size > 1) {
        EXPECT_EQ(read(file, 1, 2), content.substr(1, 1));
      }
    }
  }
}

}  // namespace

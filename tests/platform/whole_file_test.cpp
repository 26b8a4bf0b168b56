// Whole-file reads: the buffer is sized once from the file's size and holds exactly the file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files_folder.h"
#include "platform/unique_fd.h"
#include "platform/whole_file.h"

namespace fs = std::filesystem;

namespace {

using platform_test::pattern;
using WholeFile = platform_test::FilesFolder;

// The buffer never outgrows the file: no reserve-and-grow on the final read.
TEST_F(WholeFile, ReadsIntoABufferOfExactlyTheFilesSize) {
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65536), std::size_t(65537),
                           std::size_t(3u << 20) + 5}) {
    std::string content = pattern(size);
    fs::path p = write("f" + std::to_string(size), content);
    auto bytes = platform::read_whole_file(p);
    ASSERT_TRUE(bytes.ok()) << size;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content) << size;
    EXPECT_EQ(bytes->capacity(), size) << size;
    auto text = platform::read_whole_file_text(p);
    ASSERT_TRUE(text.ok()) << size;
    EXPECT_EQ(*text, content) << size;
  }
}

// A file that grew or shrank after its size was taken is still read to its end.
TEST_F(WholeFile, FollowsAFileWhoseSizeChanged) {
  std::string content = pattern(200000);
  fs::path p = write("changing", content);
  struct Case {
    std::size_t expected;
  } cases[] = {{0}, {1}, {100}, {65536}, {199999}, {200000}, {200001}, {1u << 20}};
  for (const auto& c : cases) {
    platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    auto bytes = platform::read_to_end(fd.get(), c.expected);
    ASSERT_TRUE(bytes.ok()) << c.expected;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content) << c.expected;
    platform::UniqueFd again(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    auto text = platform::read_to_end_text(again.get(), c.expected);
    ASSERT_TRUE(text.ok()) << c.expected;
    EXPECT_EQ(*text, content) << c.expected;
  }
}

// Files without a size of their own are read to their end all the same; errors are the system's.
TEST_F(WholeFile, ReadsUnsizedFilesAndReportsTheSystemsError) {
  auto cmdline = platform::read_whole_file("/proc/self/cmdline");
  ASSERT_TRUE(cmdline.ok());
  EXPECT_FALSE(cmdline->empty());
  auto missing = platform::read_whole_file(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("os error 2"), std::string::npos);
  auto folder = platform::read_whole_file_text(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().to_string().find("os error 21"), std::string::npos);
}

}  // namespace

// Writes that meet real faults: a full file system and a read-only one, each a small tmpfs
// mounted by the test in a mount namespace of its own (so nothing outlives the test).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "file_commands.h"
#include "files/atomic_writers.h"
#include "files/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using files_test::slurp;
using files_test::spit;
using files_test::TempFolder;

class MountedFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::unshare(CLONE_NEWNS) != 0)
      skip_reason_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      skip_reason_ = std::string("cannot make mounts private: ") + std::strerror(errno);
  }

  // A tmpfs of `size` on a fresh folder; false (with the test skipped) when not permitted.
  bool mount_tmpfs(const std::string& options) {
    if (!skip_reason_.empty()) return false;
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      skip_reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }
  void remount_read_only() {
    ASSERT_EQ(::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  static inline std::string skip_reason_;
  TempFolder dir_;
  bool mounted_ = false;
};

#define MOUNT_OR_SKIP(options)                                                          \
  if (!mount_tmpfs(options)) GTEST_SKIP() << "fault test needs a tmpfs mount (root): " << skip_reason_

TEST_F(MountedFolder, FullFileSystemFailsTheWriteAndKeepsTheOldFile) {
  MOUNT_OR_SKIP("size=256k");
  std::string target = dir_ / "scene.kvr";
  spit(target, "old scene");
  std::string big(1 << 20, 'x');
  auto r = commands::write_text_file(target, big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "write_text_file(" + target + "): No space left on device (os error 28)");
  EXPECT_EQ(slurp(target), "old scene");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  // The space the temporary took is free again: a small write still fits.
  EXPECT_TRUE(commands::write_text_file(target, "new scene").ok());
  EXPECT_EQ(slurp(target), "new scene");
}

TEST_F(MountedFolder, ReadOnlyFileSystemFailsAtTheFirstStepThatWrites) {
  MOUNT_OR_SKIP("size=1m");
  std::string target = dir_ / "workspace.json";
  spit(target, "{}");
  remount_read_only();
  struct Case {
    std::string path, text;
  } cases[] = {
      {target, "write_text_file(" + target + "): Read-only file system (os error 30)"},
      {dir_ / "new/workspace.json",
       "write_text_file mkdir(" + (dir_ / "new") + "): Read-only file system (os error 30)"},
  };
  for (const auto& c : cases) {
    auto r = commands::write_text_file(c.path, "{\"a\":1}");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message, c.text);
  }
  EXPECT_EQ(slurp(target), "{}");
}

// Fills the file system at `path` to the last byte.
void fill_up(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string chunk(64 << 10, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
}

// A writer that meets a full disk fails and takes back the space its temporary file took: the
// disk does not stay full because of it, and the old file stays.
TEST_F(MountedFolder, EveryWriterOnAFullFileSystemFailsAndLeavesNoTemporaryFile) {
  MOUNT_OR_SKIP("size=256k");
  for (const auto& writer : files_test::atomic_writers()) {
    fs::path target = dir_.path() / writer.file, temporary = dir_.path() / (std::string(writer.file) + ".tmp");
    spit(target, "old");
    fill_up(dir_.path() / "filler");
    EXPECT_FALSE(writer.write(dir_.path())) << writer.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << writer.name;
    EXPECT_EQ(slurp(target), "old") << writer.name;
    fs::remove(dir_.path() / "filler");
    EXPECT_TRUE(writer.write(dir_.path())) << writer.name << ": the space is free again";
  }
}

}  // namespace

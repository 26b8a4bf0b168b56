// The one atomic writer: what lies at the temporary name never changes what the write does
// elsewhere, and every failure leaves what its options say.
#include "platform/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "files/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::AfterFailedRename;
using platform::AtomicWriteError;
using Step = AtomicWriteError::Step;

// A write(2) that takes no bytes and gives no error cannot be made to happen on a real file
// system here; while this is set, the process's write() answers so for files.
std::atomic<bool> writes_take_nothing{false};

}  // namespace

// Defining write in the test binary takes the place of the library's write for every caller in the
// process. The real call therefore goes through syscall, since calling ::write would recurse.
// Descriptors 0 to 2 are left alone so test output still prints.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (writes_take_nothing.load() && fd > 2) return 0;
  return ::syscall(SYS_write, fd, data, size);
}

namespace {

using files_test::mode_of;
using files_test::slurp;
using files_test::spit;

// A fresh folder, with paths in it.
class Folder {
 public:
  fs::path operator/(std::string_view name) const { return folder_.path() / name; }

 private:
  files_test::TempFolder folder_;
};

// symlink_status does not follow links, so a dangling link counts as something being there.
// fs::exists on the path alone would follow the link and report it as missing.
bool nothing_at(const fs::path& p) { return !fs::exists(fs::symlink_status(p)); }

// Fixing the umask makes the created mode predictable. Each case plants something at the temporary
// name, and the write must replace it rather than write through it. So the link's target keeps
// "keep", the hard link's shared file stays unchanged, no FIFO is opened, and an older, longer
// file with mode 0666 leaves neither its extra bytes nor its mode behind.
TEST(AtomicWrite, WhatLiesAtTheTemporaryNameIsReplacedNeverFollowed) {
  ::umask(022);
  struct Case {
    const char* name;
    std::function<void(const fs::path& temporary, const fs::path& elsewhere)> plant;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a symbolic link to a file", [](const fs::path& t, const fs::path& e) { spit(e, "keep"); fs::create_symlink(e, t); }},
      {"a dangling symbolic link", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e, t); }},
      {"a hard link", [](const fs::path& t, const fs::path& e) { spit(e, "keep"); fs::create_hard_link(e, t); }},
      {"a FIFO", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0666), 0); }},
      {"an older temporary file open to all",
       [](const fs::path& t, const fs::path&) {
         spit(t, "an older and longer content");
         ::chmod(t.c_str(), 0666);
       }},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so one case's planted entries cannot affect the next.
    Folder dir;
    fs::path target = dir / "secret.json", temporary = dir / "secret.json.tmp", elsewhere = dir / "elsewhere";
    c.plant(temporary, elsewhere);
    bool had_elsewhere = fs::exists(elsewhere);
    auto written = platform::write_atomically(target, temporary, "new", {.mode = 0600});
    ASSERT_TRUE(written) << c.name << ": " << written.error().to_string();
    EXPECT_EQ(slurp(target), "new") << c.name;
    EXPECT_EQ(mode_of(target), 0600u) << c.name;
    EXPECT_TRUE(nothing_at(temporary)) << c.name;
    // A dangling link must stay dangling: writing through it would have created elsewhere.
    EXPECT_EQ(fs::exists(elsewhere), had_elsewhere) << c.name;
    if (had_elsewhere) {
      EXPECT_EQ(slurp(elsewhere), "keep") << c.name;
    }
  }
}

// A folder cannot be replaced at the temporary step, so the write fails with EISDIR. The old
// target and the folder's content are both left as they were.
TEST(AtomicWrite, AFolderAtTheTemporaryNameFailsTheWrite) {
  Folder dir;
  fs::create_directories(dir / "scene.kvr.tmp" / "inside");
  spit(dir / "scene.kvr", "old");
  auto written = platform::write_atomically(dir / "scene.kvr", dir / "scene.kvr.tmp", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (AtomicWriteError{Step::Temporary, EISDIR}));
  EXPECT_EQ(written.error().to_string(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(dir / "scene.kvr"), "old");
  EXPECT_TRUE(fs::exists(dir / "scene.kvr.tmp" / "inside"));
}

// The target is a non-empty folder, so the rename step fails with EISDIR. after_failed_rename
// alone decides whether the fully written temporary file stays or is removed.
TEST(AtomicWrite, AFailedRenameLeavesTheTemporaryFileAsAsked) {
  for (auto after : {AfterFailedRename::RemoveTemporary, AfterFailedRename::KeepTemporary}) {
    Folder dir;
    fs::create_directories(dir / "prefs.json" / "inside");
    auto written = platform::write_atomically(dir / "prefs.json", dir / "prefs.json.tmp", "{}",
                                              {.sync = platform::Sync::None, .after_failed_rename = after});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), (AtomicWriteError{Step::Rename, EISDIR}));
    if (after == AfterFailedRename::KeepTemporary) {
      EXPECT_EQ(slurp(dir / "prefs.json.tmp"), "{}");
    } else {
      EXPECT_TRUE(nothing_at(dir / "prefs.json.tmp"));
    }
  }
}

// Retrying a write that takes nothing would never end.
TEST(AtomicWrite, AWriteThatTakesNoBytesFailsAndLeavesNoTemporaryFile) {
  Folder dir;
  spit(dir / "scene.kvr", "old");
  // The flag is cleared before any assertion, so the later reads and the following tests see the
  // real write.
  writes_take_nothing = true;
  auto written = platform::write_atomically(dir / "scene.kvr", dir / "scene.kvr.tmp", "new");
  writes_take_nothing = false;
  ASSERT_FALSE(written);
  // The error comes from the temporary step with errno 0, since no system error occurred. The
  // target keeps its old content and the partial temporary file is removed.
  EXPECT_EQ(written.error(), (AtomicWriteError{Step::Temporary, 0}));
  EXPECT_EQ(written.error().to_string(), "failed to write whole buffer");
  EXPECT_EQ(slurp(dir / "scene.kvr"), "old");
  EXPECT_TRUE(nothing_at(dir / "scene.kvr.tmp"));
}

}  // namespace

/*
 * Tests platform::TempDir and system_temp_dir against a TMPDIR that the fixture points at a fresh
 * folder for each test. The tests cover creation inside TMPDIR with a prefix plus six characters
 * and owner-only permissions, removal on drop or on request (even through read-only folders),
 * handing ownership over by move, and how a missing or empty TMPDIR is handled. SetUp must run
 * before any TempDir::create so that the folders land under root_.
 */
#include "platform/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a folder of the test's own for its lifetime.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so data() must give a writable buffer, and
    // pattern then names the made folder.
    std::string pattern = (fs::temp_directory_path() / "kavra-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  // Unsets TMPDIR and removes root_ with whatever a failing test left in it.
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  fs::path root_;
};

// A fresh folder named prefix + six characters; dropping it removes it with its contents.
TEST_F(TempDirTest, MadeInTmpdirAndRemovedWithContents) {
  fs::path made;
  {
    auto dir = platform::TempDir::create("kavra-x-");
    ASSERT_TRUE(dir);
    made = dir->path();
    EXPECT_EQ(made.parent_path(), root_);
    EXPECT_EQ(made.filename().string().rfind("kavra-x-", 0), 0u);
    // "kavra-x-" is 8 characters, plus six = 14.
    EXPECT_EQ(made.filename().string().size(), 14u);
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
    fs::create_directories(made / "a" / "b");
    std::ofstream(made / "a" / "b" / "f") << "x";
  }
  EXPECT_FALSE(fs::exists(made));
}

// Folders unpacked read-only (or unreadable) go too: removal opens them up as it goes.
TEST_F(TempDirTest, ReadOnlyFoldersAreRemovedWithTheRest) {
  auto dir = platform::TempDir::create("kavra-x-").value();
  const fs::path made = dir.path();
  fs::create_directories(made / "a" / "b");
  std::ofstream(made / "a" / "b" / "f") << "x";
  fs::create_directory(made / "c");
  fs::permissions(made / "a" / "b" / "f", fs::perms::owner_read);
  fs::permissions(made / "a" / "b", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(made / "a", fs::perms::owner_read | fs::perms::owner_exec);
  // With no permissions at all, c cannot even be listed until removal opens it up again.
  fs::permissions(made / "c", fs::perms::none);
  EXPECT_TRUE(dir.try_remove().ok());
  EXPECT_FALSE(fs::exists(made));
  // The tree is already gone here, and remove_tree still reports ok.
  EXPECT_TRUE(platform::remove_tree(made).ok()) << "what is gone is removed already";
}

TEST_F(TempDirTest, MoveHandsOverOwnership) {
  auto first = platform::TempDir::create("kavra-x-");
  ASSERT_TRUE(first);
  const fs::path path = first->path();
  platform::TempDir moved = std::move(first).value();
  EXPECT_TRUE(fs::exists(path));
  moved.remove();
  EXPECT_FALSE(fs::exists(path));
  // After remove the object holds an empty path.
  EXPECT_TRUE(moved.path().empty());
}

TEST_F(TempDirTest, MissingTmpdirIsTheSystemError) {
  ::setenv("TMPDIR", (root_ / "absent").c_str(), 1);
  // TMPDIR is returned as set even though it does not exist; only create fails, with ENOENT.
  EXPECT_EQ(platform::system_temp_dir(), root_ / "absent");
  auto dir = platform::TempDir::create("kavra-x-");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, ENOENT);
}

TEST_F(TempDirTest, EmptyTmpdirMeansSlashTmp) {
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(platform::system_temp_dir(), fs::path("/tmp"));
}

}  // namespace

// Unpacking update archives: what lands where, and what is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/archive.h"
#include "updates/signing.h"

namespace {

namespace fs = std::filesystem;
using update_test::Entry;
using update_test::make_archive;
using Type = Entry::Type;

struct Unpacked {
  platform::TempDir dir = std::move(platform::TempDir::create("kavra-archive-test-").value());
  fs::path into = dir.path() / "into";
  Unpacked() { fs::create_directory(into); }
};

TEST(UpdateArchive, UnpacksFilesFoldersLinksAndExecutableBits) {
  Unpacked u;
  auto bytes = make_archive({
      {"./A.app/", "", 0755, Type::Folder},
      {"A.app/Contents/MacOS/app", "#!/bin/sh\n", 06755},
      {"A.app/Contents/Resources/data.txt", "data"},
      {"A.app/Contents/Resources/link", "../MacOS/app", 0777, Type::Symlink},
      {"A.app/Contents/Resources/same", "A.app/Contents/Resources/data.txt", 0644, Type::Hardlink},
  });
  auto r = platform::extract_archive(bytes, u.into);
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto app = u.into / "A.app/Contents/MacOS/app";
  EXPECT_EQ(update_test::read_text(app), "#!/bin/sh\n");
  struct stat info {};
  ASSERT_EQ(::stat(app.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "set-id bits are dropped, execute bits kept";
  EXPECT_EQ(fs::read_symlink(u.into / "A.app/Contents/Resources/link"), "../MacOS/app");
  EXPECT_EQ(update_test::read_text(u.into / "A.app/Contents/Resources/same"), "data");
}

TEST(UpdateArchive, EntriesThatWouldLeaveTheFolderRefuseTheArchive) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"absolute path", {{"/tmp/kavra-escape", "x"}}},
      {"dot-dot", {{"A.app/../../kavra-escape", "x"}}},
      {"dot-dot that comes back", {{"A.app/../A.app/x", "x"}}},
      {"absolute link", {{"A.app/l", "/etc", 0777, Type::Symlink}}},
      {"link climbing out", {{"A.app/l", "../../outside", 0777, Type::Symlink}}},
      {"link climbing after a name", {{"A.app/d/l", "x/../../../outside", 0777, Type::Symlink}}},
      {"write through an inside link",
       {{"A.app/", "", 0755, Type::Folder}, {"A.app/up", ".", 0777, Type::Symlink}, {"A.app/up/up/x", "x"}}},
      {"hard link out", {{"A.app/h", "../outside", 0644, Type::Hardlink}}},
      {"named pipe", {{"A.app/fifo", "", 0644, Type::Fifo}}},
  };
  for (const auto& c : cases) {
    Unpacked u;
    auto r = platform::extract_archive(make_archive(c.entries), u.into);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_FALSE(fs::exists(u.dir.path() / "outside")) << c.name;
    EXPECT_FALSE(fs::exists(u.dir.path() / "kavra-escape")) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/kavra-escape"));
}

TEST(UpdateArchive, GarbageAndEmptyArchivesAreRefused) {
  Unpacked u;
  EXPECT_FALSE(platform::extract_archive("not an archive at all", u.into).ok());
  EXPECT_FALSE(platform::extract_archive(make_archive({}), u.into).ok());
}

TEST(UpdateArchive, LinkRule) {
  struct Case {
    const char* link;
    const char* target;
    bool inside;
  } cases[] = {
      {"a/l", "b", true},        {"a/l", "../b", true},         {"a/b/l", "../../c", true},
      {"a/l", "../../c", false}, {"l", "..", false},            {"a/l", "/abs", false},
      {"a/l", "x/../y", false},  {"a/l", "./../b/./c", true},   {"a/l", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::link_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
}

}  // namespace

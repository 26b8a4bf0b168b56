// Unpacking update archives: what lands where, and what is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>

#include "platform/archive.h"
#include "platform/unique_fd.h"
#include "shell/updater.h"
#include "updates/isolation.h"
#include "updates/signing.h"

namespace {

// What the program's own allocations hold, and the most they held since the last reset.
std::atomic<std::size_t> held_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

}  // namespace

// The stand-ins count what they hand out by the size malloc gave, which free takes back; they
// pair malloc with free, and GCC would take the free inlined after a new for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  const std::size_t now = held_bytes += ::malloc_usable_size(p);
  for (std::size_t peak = peak_bytes; now > peak && !peak_bytes.compare_exchange_weak(peak, now);) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p) held_bytes -= ::malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using update_test::Entry;
using update_test::make_archive;
using Type = Entry::Type;

constexpr platform::ArchiveSize kRoomy{.bytes = std::uint64_t{1} << 30, .entries = 1000};
// The bounds the updater puts on an archive.
constexpr platform::ArchiveSize kUpdateBounds{.bytes = shell::updater::Limits{}.unpacked,
                                              .entries = shell::updater::Limits{}.entries};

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
  auto r = platform::extract_archive(bytes, u.into, kRoomy);
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto app = u.into / "A.app/Contents/MacOS/app";
  EXPECT_EQ(update_test::read_text(app), "#!/bin/sh\n");
  struct stat info {};
  ASSERT_EQ(::stat(app.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "set-id bits are dropped, execute bits kept";
  EXPECT_EQ(fs::read_symlink(u.into / "A.app/Contents/Resources/link"), "../MacOS/app");
  EXPECT_EQ(update_test::read_text(u.into / "A.app/Contents/Resources/same"), "data");
}

// Nothing is installed that others may write to, whatever mode the archive gives; the owner's
// bits and everyone's read and execute bits are kept.
TEST(UpdateArchive, NothingUnpackedIsWritableByOthers) {
  struct Case {
    const char* path;
    Type type;
    mode_t archived, unpacked;
  } cases[] = {
      {"A.app/", Type::Folder, 0755, 0755},           {"A.app/open/", Type::Folder, 0777, 0755},
      {"A.app/sticky/", Type::Folder, 01777, 0755},   {"A.app/group/", Type::Folder, 0775, 0755},
      {"A.app/private/", Type::Folder, 0700, 0700},   {"A.app/read-only/", Type::Folder, 0555, 0555},
      {"A.app/open.txt", Type::File, 0666, 0644},     {"A.app/open-program", Type::File, 0777, 0755},
      {"A.app/group.txt", Type::File, 0664, 0644},    {"A.app/others.txt", Type::File, 0602, 0600},
      {"A.app/private.txt", Type::File, 0600, 0600},  {"A.app/program", Type::File, 0755, 0755},
  };
  std::vector<Entry> entries;
  for (const auto& c : cases) entries.push_back({c.path, "", static_cast<int>(c.archived), c.type});
  Unpacked u;
  auto r = platform::extract_archive(make_archive(entries), u.into, kRoomy);
  ASSERT_TRUE(r.ok()) << r.error().message;
  for (const auto& c : cases) {
    struct stat info {};
    ASSERT_EQ(::lstat((u.into / c.path).c_str(), &info), 0) << c.path;
    EXPECT_EQ(info.st_mode & 07777, c.unpacked) << c.path << std::oct << ", archived as " << c.archived;
  }
}

// Folders get their modes after everything below them is unpacked, whatever order the archive
// lists them in and however the unpack moves between branches: read-only folders, and folders
// their owner may not even search, with folders and files inside. Run as a user whom file
// permissions bind.
TEST(UpdateArchive, FolderModesComeAfterTheirContentsAcrossBranches) {
  if (!update_test::unprivileged()) {
    if (auto skipped = update_test::rerun_unprivileged()) GTEST_SKIP() << *skipped;
    return;
  }
  struct Case {
    const char* path;
    Type type;
    mode_t mode;
  } cases[] = {
      {"A.app/a/b/c/", Type::Folder, 0555},   {"A.app/a/", Type::Folder, 0500},
      {"A.app/a/b/c/d/f", Type::File, 0444},  {"A.app/z/y/", Type::Folder, 0400},
      {"A.app/z/y/x/g", Type::File, 0644},    {"A.app/a/b/e", Type::File, 0600},
      {"A.app/z/", Type::Folder, 0555},       {"A.app/a/b/c/d/", Type::Folder, 0700},
      {"A.app/a/b/", Type::Folder, 0511},     {"A.app/m/n/o/p/q/h", Type::File, 0640},
  };
  std::vector<Entry> entries;
  for (const auto& c : cases) entries.push_back({c.path, c.type == Type::File ? "data" : "", static_cast<int>(c.mode), c.type});
  Unpacked u;
  auto r = platform::extract_archive(make_archive(entries), u.into, kRoomy);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Looked at from the top down (a folder's path sorts before those below it): its mode, then
  // opened for the look below it.
  std::sort(std::begin(cases), std::end(cases), [](const Case& a, const Case& b) { return std::string_view(a.path) < b.path; });
  for (const auto& c : cases) {
    struct stat info {};
    ASSERT_EQ(::lstat((u.into / c.path).c_str(), &info), 0) << c.path;
    if (c.type == Type::Folder) {
      ASSERT_EQ(::chmod((u.into / c.path).c_str(), 0700), 0) << c.path;
    } else {
      EXPECT_EQ(update_test::read_text(u.into / c.path), "data") << c.path;
    }
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.path;
  }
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
      {"write through a hard link to an inside link",
       {{"A.app/", "", 0755, Type::Folder},
        {"A.app/up", ".", 0777, Type::Symlink},
        {"A.app/h", "A.app/up", 0777, Type::Hardlink},
        {"A.app/h/x", "x"}}},
      {"hard link out", {{"A.app/h", "../outside", 0644, Type::Hardlink}}},
      // A link checked where it stands may still leave from where a hard link to it stands.
      {"a hard link to a link, higher up",
       {{"A.app/a/b/l", "../../victim/secret", 0777, Type::Symlink}, {"A.app/h", "A.app/a/b/l", 0777, Type::Hardlink}}},
      {"a hard link to a link, at the top",
       {{"A.app/a/b/c/d/pw", "../../../../../etc/passwd", 0777, Type::Symlink},
        {"pw", "A.app/a/b/c/d/pw", 0777, Type::Hardlink}}},
      {"the executable as a hard link to a link",
       {{"A.app/x/y/z/w/v/sh", "../../../../../../bin/sh", 0777, Type::Symlink},
        {"A.app/Contents/MacOS/app", "A.app/x/y/z/w/v/sh", 0755, Type::Hardlink}}},
      {"a hard link to a hard link to a link",
       {{"A.app/a/b/l", "../../x", 0777, Type::Symlink},
        {"A.app/a/b/h", "A.app/a/b/l", 0777, Type::Hardlink},
        {"A.app/h", "A.app/a/b/h", 0777, Type::Hardlink}}},
      {"named pipe", {{"A.app/fifo", "", 0644, Type::Fifo}}},
  };
  for (const auto& c : cases) {
    Unpacked u;
    auto bytes = make_archive(c.entries);
    EXPECT_FALSE(platform::measure_archive(bytes, kRoomy).ok()) << c.name << ": refused before anything is written";
    auto r = platform::extract_archive(bytes, u.into, kRoomy);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_FALSE(fs::exists(u.dir.path() / "outside")) << c.name;
    EXPECT_FALSE(fs::exists(u.dir.path() / "kavra-escape")) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/kavra-escape"));
}

// A hard link to a symbolic link is a link with the same target where it stands: taken where
// the target stays inside from there too.
TEST(UpdateArchive, AHardLinkToALinkThatStaysInsideFromItsPlaceIsUnpacked) {
  Unpacked u;
  auto r = platform::extract_archive(make_archive({{"A.app/a/data", "data"},
                                                   {"A.app/a/l", "data", 0777, Type::Symlink},
                                                   {"A.app/a/b/c/l", "../../data", 0777, Type::Symlink},
                                                   {"A.app/a/h", "A.app/a/l", 0777, Type::Hardlink},
                                                   {"A.app/b/c/d/h", "A.app/a/b/c/l", 0777, Type::Hardlink}}),
                                     u.into, kRoomy);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(fs::read_symlink(u.into / "A.app/a/h"), "data");
  EXPECT_EQ(update_test::read_text(u.into / "A.app/a/h"), "data");
  EXPECT_EQ(fs::read_symlink(u.into / "A.app/b/c/d/h"), "../../data");
}

TEST(UpdateArchive, GarbageAndEmptyArchivesAreRefused) {
  Unpacked u;
  EXPECT_FALSE(platform::extract_archive("not an archive at all", u.into, kRoomy).ok());
  EXPECT_FALSE(platform::extract_archive(make_archive({}), u.into, kRoomy).ok());
  EXPECT_FALSE(platform::measure_archive(make_archive({}), kRoomy).ok());
}

// A file of `size` bytes that compresses well, or not at all.
std::string filler(std::size_t size, bool compressible) {
  std::string text(size, 'k');
  if (compressible) return text;
  std::mt19937_64 random(7);
  for (auto& c : text) c = static_cast<char>(random());
  return text;
}

// What the files below `folder` take on the volume (a failed unpack may leave a file extended
// to its declared length without its data, which takes nothing).
std::uint64_t bytes_below(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    if (e.is_regular_file() && ::stat(e.path().c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_blocks) * 512;
  }
  return total;
}

// The same archive read from memory and from an open file, as tar.gz and as zip (whose reader
// seeks to the central directory).
TEST(UpdateArchive, MeasuresAndUnpacksFromMemoryAndFromAFile) {
  std::vector<Entry> entries{{"A.app/", "", 0755, Type::Folder},
                             {"A.app/Contents/MacOS/app", "#!/bin/sh\n", 0755},
                             {.path = "A.app/Contents/Resources/blank", .zeros = 100000},
                             {"A.app/Contents/Resources/link", "../MacOS/app", 0777, Type::Symlink}};
  for (auto format : {update_test::Format::TarGz, update_test::Format::Zip}) {
    const auto bytes = make_archive(entries, format);
    Unpacked u;
    auto file = u.dir.path() / "archive";
    ASSERT_TRUE(platform::write_whole_file(file, bytes).ok());
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    for (auto source : {platform::ArchiveSource(bytes), platform::ArchiveSource::file(fd.get())}) {
      const char* name = source.fd < 0 ? "memory" : "file";
      auto size = platform::measure_archive(source, kRoomy);
      ASSERT_TRUE(size.ok()) << name << ": " << size.error().message;
      EXPECT_EQ(size->bytes, 100010u) << name;
      EXPECT_EQ(size->entries, 7u) << name << ": two files, a link and four folders, one named";
      auto into = u.dir.path() / name;
      fs::create_directory(into);
      auto r = platform::extract_archive(source, into, *size);
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().message;
      EXPECT_EQ(update_test::read_text(into / "A.app/Contents/MacOS/app"), "#!/bin/sh\n") << name;
      EXPECT_EQ(fs::file_size(into / "A.app/Contents/Resources/blank"), 100000u) << name;
      EXPECT_EQ(fs::read_symlink(into / "A.app/Contents/Resources/link"), "../MacOS/app") << name;
    }
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "the file's own offset is left alone";
  }
}

// Measuring refuses before anything is written; unpacking stops once the written total or the
// entries pass the bound it is given.
TEST(UpdateArchive, BoundsStopMeasuringAndUnpacking) {
  std::vector<Entry> many;
  for (int i = 0; i < 20; ++i) many.push_back({"A.app/f" + std::to_string(i), "x"});
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    platform::ArchiveSize limit;
  } cases[] = {
      {"a bomb: 64 MiB of zeros in a small archive", {{.path = "A.app/bomb", .zeros = 64 << 20}}, {1 << 20, 1000}},
      {"more entries than allowed", many, {1 << 20, 10}},
      {"more bytes than declared", {{"A.app/a", filler(3000, true)}, {"A.app/b", filler(3000, true)}}, {4000, 1000}},
  };
  for (const auto& c : cases) {
    auto bytes = make_archive(c.entries);
    EXPECT_LT(bytes.size(), 200000u) << c.name;
    EXPECT_FALSE(platform::measure_archive(bytes, c.limit).ok()) << c.name;
    Unpacked u;
    EXPECT_FALSE(platform::extract_archive(bytes, u.into, c.limit).ok()) << c.name;
    EXPECT_LE(bytes_below(u.into), c.limit.bytes + 65536) << c.name;
  }
}

// libarchive answers a write that did not go through with a warning and pads the file to its
// declared length; on a full volume the unpack must fail, not leave a file of zeros.
TEST(UpdateVolume, AWriteThatDoesNotGoThroughFailsTheUnpack) {
  if (auto volume = update_test::private_volume()) {
    struct Case {
      const char* name;
      std::vector<Entry> entries;
    } cases[] = {
        {"an executable larger than the volume", {{"A.app/Contents/MacOS/app", filler(6 << 20, true), 0755}}},
        {"a resource larger than the volume",
         {{"A.app/Contents/MacOS/app", "#!/bin/sh\n", 0755}, {"A.app/Contents/Resources/r", filler(8 << 20, true)}}},
    };
    for (const auto& c : cases) {
      auto into = *volume / "into";
      fs::create_directory(into);
      auto r = platform::extract_archive(make_archive(c.entries), into, kRoomy);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message.find("no space left on the volume"), std::string::npos) << c.name << ": " << r.error().message;
      ASSERT_TRUE(platform::remove_tree(into).ok());
    }
    return;
  }
  if (auto skipped = update_test::rerun_on_private_volume("4m")) GTEST_SKIP() << *skipped;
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

// A tar header block of the ustar format, its checksum filled in.
std::string ustar_header(const std::string& name, std::size_t size, char type, const std::string& link = "") {
  std::string h(512, '\0');
  auto put = [&h](std::size_t at, const std::string& text) { h.replace(at, text.size(), text); };
  auto octal = [](std::size_t value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*zo", width - 1, value);
    return std::string(text);
  };
  put(0, name);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(size, 12));
  put(136, octal(0, 12));
  put(148, std::string(8, ' '));
  h[156] = type;
  put(157, link);
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, octal(sum, 7));
  return h;
}

// `bytes` padded to whole 512-byte blocks.
std::string blocks(std::string bytes) {
  bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  return bytes;
}

// Damage is told as damage, with the entry where or after which it was found, never as an
// entry (with no name) that would leave the folder.
TEST(UpdateArchive, ADamagedArchiveIsToldAsDamagedWithTheEntrysName) {
  const std::string end(1024, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"a hard link that carries data",
       ustar_header("A.app/f", 5, '0') + blocks("hello") + ustar_header("A.app/h", 600, '1', "A.app/f") +
           blocks(std::string(600, 'x')) + ustar_header("A.app/g", 1, '0') + blocks("g") + end,
       "the archive is damaged after the entry A.app/h: "},
      {"data past the declared length",
       ustar_header("A.app/f", 10, '0') + blocks(std::string(600, 'y')) + end,
       "the archive is damaged after the entry A.app/f: "},
      {"a file cut short", ustar_header("A.app/f", 5000, '0') + std::string(512, 'z'),
       "the archive is damaged at the entry A.app/f: "},
  };
  for (const auto& c : cases) {
    Unpacked u;
    auto unpacked = platform::extract_archive(c.bytes, u.into, kRoomy);
    ASSERT_FALSE(unpacked.ok()) << c.name;
    EXPECT_TRUE(unpacked.error().message.starts_with(c.expected)) << c.name << ": " << unpacked.error().message;
    // Measuring reads no data where the entry declares its size: it finds the damage after it.
    auto measured = platform::measure_archive(c.bytes, kRoomy);
    ASSERT_FALSE(measured.ok()) << c.name;
    EXPECT_TRUE(measured.error().message.starts_with("the archive is damaged ")) << c.name << ": " << measured.error().message;
    EXPECT_NE(measured.error().message.find(" the entry A.app/"), std::string::npos) << c.name << ": " << measured.error().message;
  }
}

// An entry whose path the system could not take below the folder is refused when the archive
// is measured, so nothing is written that could not be read back or removed by its path.
TEST(UpdateArchive, APathTheSystemCannotTakeIsRefusedBeforeAnythingIsWritten) {
  std::string deep = "A.app";
  while (deep.size() < 4200) deep += "/" + std::string(200, 'd');
  struct Case {
    const char* name;
    std::string entry;
    platform::PathRoom room;
    const char* why;
  } cases[] = {
      {"longer than the system's limit", deep + "/x", {}, "has a longer path than this system allows"},
      {"longer than the folder's path leaves", "A.app/" + std::string(100, 'n') + "/x", {.path = 100},
       "has a longer path than this system allows"},
      {"a name longer than the file system takes", "A.app/" + std::string(256, 'n'), {},
       "has a longer name than this system allows"},
  };
  for (const auto& c : cases) {
    auto bytes = make_archive({{"A.app/Contents/MacOS/app", "#!/bin/sh\n", 0755}, {c.entry, "x"}});
    auto measured = platform::measure_archive(bytes, kRoomy, c.room);
    ASSERT_FALSE(measured.ok()) << c.name;
    EXPECT_NE(measured.error().message.find(c.why), std::string::npos) << c.name << ": " << measured.error().message;
    EXPECT_NE(measured.error().message.find(c.entry), std::string::npos) << c.name;
  }
  Unpacked u;
  auto room = platform::PathRoom::below(u.into);
  EXPECT_EQ(room.path, std::size_t{PATH_MAX} - u.into.native().size() - 2);
  EXPECT_FALSE(platform::extract_archive(make_archive({{deep + "/x", "x"}}), u.into, kRoomy).ok());
  EXPECT_TRUE(fs::is_empty(u.into)) << "refused before anything is written";
}

// The components of an entry's path and, for a hard link, of its target's: what the archive
// asks the unpack to walk.
std::size_t components_of(const Entry& entry) {
  auto count = [](std::string_view path) { return static_cast<std::size_t>(std::ranges::count(path, '/')) + 1; };
  return count(entry.path) + (entry.type == Type::Hardlink ? count(entry.contents) : 0);
}

// The calls that open or make folders grow with the length of the archive's paths, not with its
// square, however deep the paths go and whatever the archive's shape: the unpack goes from
// each entry's folder to the next by the shortest way, and the folders' finish climbs through
// each folder once. Looking for a missing folder, making it, opening it and climbing back out
// of it are the most a component of a path asks for.
TEST(UpdateArchive, FolderCallsGrowWithThePathsNotWithTheirSquare) {
  constexpr std::size_t kCallsPerComponent = 4;
  struct Shape {
    const char* name;
    std::vector<std::string> tops;  // files f0, f1, ... go by turns to the bottom of the levels below each
    int files;
    int hard_links;  // h0, h1, ... in A.app, to the first file
  } shapes[] = {
      {"one file at the bottom", {"A.app"}, 1, 0},
      {"files side by side at the bottom", {"A.app"}, 20, 0},
      {"files by turns in two branches", {"A.app/a", "A.app/b"}, 20, 0},
      {"hard links at the top to a file at the bottom", {"A.app"}, 1, 20},
  };
  for (std::size_t depth : {150, 1500}) {
    std::string levels;
    for (std::size_t i = 0; i < depth; ++i) levels += "/d";
    for (const auto& shape : shapes) {
      std::vector<Entry> entries;
      for (int i = 0; i < shape.files; ++i)
        entries.push_back({shape.tops[i % shape.tops.size()] + levels + "/f" + std::to_string(i), "x"});
      for (int i = 0; i < shape.hard_links; ++i)
        entries.push_back({"A.app/h" + std::to_string(i), entries.front().path, 0644, Type::Hardlink});
      Unpacked u;
      platform::UniqueFd into(::open(u.into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      std::size_t calls = 0;
      auto r = platform::extract_archive(make_archive(entries), into.get(), kUpdateBounds, platform::PathRoom::below(u.into),
                                         {.folder_call = [&calls] { ++calls; }});
      ASSERT_TRUE(r.ok()) << shape.name << " at " << depth << " levels: " << r.error().message;
      std::size_t components = 0;
      for (const auto& entry : entries) components += components_of(entry);
      EXPECT_LE(calls, kCallsPerComponent * components)
          << shape.name << " at " << depth << " levels: " << calls << " calls for " << components << " components";
    }
  }
}

// Entries, and folders however many paths lead through them and whether the archive names them
// or not, each count once against the entry limit, alike when measuring and when unpacking: an
// archive is taken at its count and refused just below it.
TEST(UpdateArchive, FoldersCountOnceAgainstTheEntryLimit) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::uint64_t count;
  } cases[] = {
      {"a file in a chain of folders", {{"A.app/a/b/c/f", "x"}}, 5},
      {"files that share folders",
       {{"A.app/a/f", "x"}, {"A.app/a/g", "x"}, {"A.app/b/f", "x"}, {"A.app/a/c/f", "x"}, {"A.app/a/c/g", "x"}},
       9},
      {"folders named before the files in them",
       {{"A.app/", "", 0755, Type::Folder}, {"A.app/a/", "", 0700, Type::Folder}, {"A.app/a/f", "x"}},
       3},
      {"folders named after the files in them",
       {{"A.app/a/b/f", "x"}, {"A.app/a/b/", "", 0755, Type::Folder}, {"./A.app/a/", "", 0755, Type::Folder},
        {"A.app/", "", 0755, Type::Folder}},
       4},
      {"a folder named twice", {{"A.app/", "", 0755, Type::Folder}, {"./A.app//", "", 0700, Type::Folder}}, 1},
      {"links",
       {{"A.app/d/f", "x"}, {"A.app/e/l", "../d/f", 0777, Type::Symlink}, {"A.app/h", "A.app/d/f", 0644, Type::Hardlink}},
       6},
  };
  for (const auto& c : cases) {
    const auto bytes = make_archive(c.entries);
    auto measured = platform::measure_archive(bytes, kRoomy);
    ASSERT_TRUE(measured.ok()) << c.name << ": " << measured.error().message;
    EXPECT_EQ(measured->entries, c.count) << c.name;
    for (std::uint64_t limit : {c.count, c.count - 1}) {
      const platform::ArchiveSize bound{.bytes = kRoomy.bytes, .entries = limit};
      const std::string refusal = "the archive holds more than " + std::to_string(limit) + " entries";
      Unpacked u;
      auto unpacked = platform::extract_archive(bytes, u.into, bound);
      auto bounded = platform::measure_archive(bytes, bound);
      if (limit == c.count) {
        EXPECT_TRUE(bounded.ok()) << c.name << ": " << bounded.error().message;
        EXPECT_TRUE(unpacked.ok()) << c.name << ": " << unpacked.error().message;
      } else {
        ASSERT_FALSE(bounded.ok()) << c.name << " at " << limit;
        EXPECT_EQ(bounded.error().message, refusal) << c.name;
        ASSERT_FALSE(unpacked.ok()) << c.name << " at " << limit;
        EXPECT_EQ(unpacked.error().message, refusal) << c.name;
      }
    }
  }
}

// The folders below `folder`, however deep.
std::size_t folders_below(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) count += e.is_directory() ? 1 : 0;
  return count;
}

// A small archive of few entries whose paths make a folder for every level of every chain is
// refused when measured, before the updater unpacks anything or asks for room; unpacking alone,
// given a bound, stops once the folders it made pass it.
TEST(UpdateArchive, FolderChainsPastTheEntryLimitAreRefusedBeforeAFolderIsMade) {
  const auto bytes = make_archive(update_test::files_in_chains("A.app", 2000, 100));  // 2,000 files, 200,000 folders
  EXPECT_LT(bytes.size(), std::size_t{1} << 20);
  Unpacked u;
  auto measured = platform::measure_archive(bytes, kUpdateBounds, platform::PathRoom::below(u.into));
  ASSERT_FALSE(measured.ok()) << "counted " << measured->entries << " entries";
  EXPECT_EQ(measured.error().message, "the archive holds more than 100000 entries");

  constexpr platform::ArchiveSize kBound{.bytes = kRoomy.bytes, .entries = 1000};
  auto unpacked = platform::extract_archive(bytes, u.into, kBound);
  ASSERT_FALSE(unpacked.ok());
  EXPECT_EQ(unpacked.error().message, "the archive holds more than 1000 entries");
  EXPECT_LE(folders_below(u.into), kBound.entries);
}

// The memory an unpack takes grows with the bytes of the archive's paths, not with the square
// of their depth: chains ten times as deep, a tenth as many, hold as many folders in as many
// path bytes, and measuring and unpacking them take about as much memory.
TEST(UpdateArchive, MemoryGrowsWithThePathsNotWithTheirSquare) {
  struct Shape {
    std::size_t chains, levels;
  } shapes[] = {{10, 100}, {1, 1000}};
  std::size_t peaks[2] = {};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto bytes = make_archive(update_test::files_in_chains("A.app", shapes[i].chains, shapes[i].levels));
    Unpacked u;
    const std::size_t before = held_bytes;
    peak_bytes = before;
    auto measured = platform::measure_archive(bytes, kUpdateBounds, platform::PathRoom::below(u.into));
    ASSERT_TRUE(measured.ok()) << measured.error().message;
    auto unpacked = platform::extract_archive(bytes, u.into, *measured);
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().message;
    peaks[i] = peak_bytes - before;
  }
  EXPECT_LE(peaks[1], 2 * peaks[0]) << shapes[0].chains << " chains of " << shapes[0].levels << " folders took " << peaks[0]
                                    << " bytes at most, " << shapes[1].chains << " chains of " << shapes[1].levels
                                    << " folders " << peaks[1];
}

// A tree deeper than the system's path limit, and deeper than the files this process may have
// open, is removed in full.
TEST(UpdateStaging, RemovalGoesDeeperThanThePathLimitAndTheOpenFileLimit) {
  auto dir = platform::TempDir::create("kavra-deep-").value();
  const fs::path top = dir.path() / "staging";
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  platform::UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  constexpr int kDepth = 1500;  // 4500 bytes of path below the folder
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "dd", i % 100 == 0 ? 0555 : 0700), 0) << i;
    platform::UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0400));
    at = platform::UniqueFd(::openat(at.get(), "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.valid()) << i;
  }
  at.close();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  few.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  auto removed = platform::remove_tree(top);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(removed.ok()) << removed.error().message.substr(0, 300);
  EXPECT_FALSE(fs::exists(top));
}

// A read-only folder in the tree swapped for a symbolic link between the look at it and the
// change of its mode: what the link points at keeps its mode and its contents, and the link
// goes as any other entry does.
TEST(UpdateStaging, RemovalChangesNoModeThroughALink) {
  struct Case {
    const char* name;
    bool folder;  // the link points at a folder, else at a file
    mode_t mode;
  } cases[] = {{"a file", false, 0600}, {"a folder", true, 0755}};
  for (const auto& c : cases) {
    auto dir = platform::TempDir::create("kavra-removal-").value();
    const fs::path top = dir.path() / "staging", victim = dir.path() / "victim";
    fs::create_directories(top / "bundle/read-only");
    ASSERT_TRUE(platform::write_whole_file(top / "bundle/read-only/x", "x").ok());
    ASSERT_EQ(::chmod((top / "bundle/read-only").c_str(), 0500), 0);
    if (c.folder) {
      fs::create_directory(victim);
      ASSERT_TRUE(platform::write_whole_file(victim / "secret", "s").ok());
    } else {
      ASSERT_TRUE(platform::write_whole_file(victim, "s").ok());
    }
    ASSERT_EQ(::chmod(victim.c_str(), c.mode), 0);
    platform::RemovalSeams seams;
    seams.before_entering = [&](const fs::path& folder) {
      if (folder != top / "bundle/read-only") return;
      fs::rename(folder, dir.path() / "moved");
      fs::create_symlink(victim, folder);
    };
    platform::UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto emptied = platform::empty_folder(fd.get(), top, seams);
    struct stat after {};
    ASSERT_EQ(::stat(victim.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_mode & 07777, c.mode) << c.name;
    EXPECT_TRUE(fs::exists(c.folder ? victim / "secret" : victim)) << c.name;
    EXPECT_TRUE(emptied.ok()) << c.name << ": " << emptied.error().message;
    EXPECT_TRUE(fs::is_empty(top)) << c.name << ": the link went too";
    ASSERT_EQ(::chmod((dir.path() / "moved").c_str(), 0700), 0);
  }
}

}  // namespace

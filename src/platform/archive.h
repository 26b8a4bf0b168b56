// Unpacking an archive (tar or zip, plain or compressed with gzip, bzip2, xz or zstd) into a
// folder, over libarchive. The archive is read from memory or from an open file.
//
//   auto room = platform::PathRoom::below(staging_folder);
//   auto size = TRY(platform::measure_archive(source, {.bytes = 4 << 30, .entries = 100000}, room));
//   ... is there room for size.bytes? ...
//   TRY(platform::extract_archive(source, staging_folder_fd, size, room));
//
// Nothing may land outside the folder: an entry with an absolute path or a ".." component,
// a symbolic link whose target is absolute or climbs out of the folder, a hard link to such a
// path, and device, pipe and socket entries all refuse the whole archive (what was already
// written stays; unpack into a fresh folder and drop it on failure). A link target may climb
// with leading ".." only, never after a name. An entry whose path, put below the folder, would
// pass the system's path limit refuses the archive too, so that what is unpacked can be used
// (and removed) by its path. Permission bits are kept except set-user-id, set-group-id,
// sticky and the write bits of group and others (nothing unpacked is open to others' writes);
// owners are not.
//
// A damaged archive is told as damaged, with the name of the entry where (or after which) the
// damage was found: "the archive is damaged after the entry A.app/x: Damaged tar archive".
//
// Unpacking works below an open folder, by descriptor only (openat and its kin), one path
// component at a time and never through a symbolic link: what happens to the folder's path
// while it runs does not move what it writes. It goes from each entry's folder to the next
// entry's by the shortest way, with one folder open at a time, so an entry costs at most in
// proportion to its path's length, however deep. An unpack either puts every entry on disk in full
// or fails: every write that does not go through in full (a full volume, a file-size limit)
// fails it, each file is checked for its full length, and files and folders are flushed to the
// device before it answers.
#pragma once

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Where an archive's bytes are: in memory, or in an open, seekable file, read from its start
// (the file's own offset is left alone).
struct ArchiveSource {
  ArchiveSource(std::string_view memory) : bytes(memory) {}
  ArchiveSource(const std::string& memory) : bytes(memory) {}
  ArchiveSource(const char* memory) : bytes(memory) {}
  static ArchiveSource file(int descriptor) {
    ArchiveSource s{std::string_view{}};
    s.fd = descriptor;
    return s;
  }
  std::string_view bytes;
  int fd = -1;
};

// What an archive's entries declare: the bytes of its files and the number of entries, where
// each folder counts once, whether the archive names it, its paths lead through it, or both
// (an archive of one file at the bottom of a chain of folders makes every folder of the chain,
// and those take room and time as files do). Also used as a bound.
struct ArchiveSize {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

// How long an entry's path may be below the folder it unpacks into: what the folder's own path
// leaves of the system's path limit, and the file system's longest name.
struct PathRoom {
  std::size_t path = PATH_MAX - 1;
  std::size_t name = NAME_MAX;

  static PathRoom below(const std::filesystem::path& folder);
};

// The entry path, made relative and normal ("./a//b" -> "a/b"); none when it would leave the
// folder it is unpacked into. Exposed for tests.
std::optional<std::filesystem::path> contained_entry_path(std::string_view entry_path);

// Whether a symbolic link stored at `link_path` (already contained) pointing at `target`
// stays inside the folder.
bool link_stays_inside(const std::filesystem::path& link_path, std::string_view target);

// Reads every entry, checking it as extract_archive would, and adds up what they declare,
// without writing anything. Fails as soon as the total passes `limit`. An entry that declares
// no size (as a zip may) counts its data. The folders are kept as a tree of their names, so
// measuring takes memory in proportion to the bytes of the archive's paths.
[[nodiscard]] Result<ArchiveSize> measure_archive(ArchiveSource source, const ArchiveSize& limit,
                                                  const PathRoom& room = {});

// What tests watch in an unpack: every call that opens or makes a folder on its way between
// entries (down into one, up to the one above, or from the top to a hard link's target), told
// before it is made, so that they can count how the walking grows with the paths' depth.
struct UnpackSeams {
  std::function<void()> folder_call;
};

// Unpacks below the folder open at `folder`; fails, leaving what it wrote, once the bytes
// written or the entries, counted as measure_archive counts them, pass `limit` (give it what
// measure_archive found, so an archive cannot unpack to more than it declared). It too keeps
// the folders as a tree of names, so its memory grows with the paths' bytes, not their square.
// A full volume fails it with "... no space left on the volume".
[[nodiscard]] Result<void> extract_archive(ArchiveSource source, int folder, const ArchiveSize& limit,
                                           const PathRoom& room = {}, const UnpackSeams& seams = {});
// The same into the folder at `folder`, with the room its path leaves.
[[nodiscard]] Result<void> extract_archive(ArchiveSource source, const std::filesystem::path& folder,
                                           const ArchiveSize& limit);

}  // namespace platform

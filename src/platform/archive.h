// Unpacking an archive (tar or zip, plain or compressed with gzip, bzip2, xz or zstd) into a
// folder, over libarchive. The archive is read from memory or from an open file.
//
//   auto size = TRY(platform::measure_archive(source, {.bytes = 4 << 30, .entries = 100000}));
//   ... is there room for size.bytes? ...
//   TRY(platform::extract_archive(source, staging_folder, size));
//
// Nothing may land outside the folder: an entry with an absolute path or a ".." component,
// a symbolic link whose target is absolute or climbs out of the folder, a hard link to such a
// path, and device, pipe and socket entries all refuse the whole archive (what was already
// written stays; unpack into a fresh folder and drop it on failure). A link target may climb
// with leading ".." only, never after a name. Permission bits are kept
// except set-user-id, set-group-id and sticky; owners are not.
//
// An unpack either puts every entry on disk in full or fails: every write libarchive does not
// report as done in full (a full volume, a file-size limit) fails it, each file is read back
// for its full length, and files and folders are flushed to the device before it answers.
#pragma once

#include <cstdint>
#include <filesystem>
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

// What an archive's entries declare: the bytes of its files and the number of entries. Also
// used as a bound.
struct ArchiveSize {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

// The entry path, made relative and normal ("./a//b" -> "a/b"); none when it would leave the
// folder it is unpacked into. Exposed for tests.
std::optional<std::filesystem::path> contained_entry_path(std::string_view entry_path);

// Whether a symbolic link stored at `link_path` (already contained) pointing at `target`
// stays inside the folder.
bool link_stays_inside(const std::filesystem::path& link_path, std::string_view target);

// Reads every entry, checking it as extract_archive would, and adds up what they declare,
// without writing anything. Fails as soon as the total passes `limit`. An entry that declares
// no size (as a zip may) counts its data.
[[nodiscard]] Result<ArchiveSize> measure_archive(ArchiveSource source, const ArchiveSize& limit);

// Unpacks into `folder`; fails, leaving what it wrote, once the bytes written or the entries
// pass `limit` (give it what measure_archive found, so an archive cannot unpack to more than
// it declared). A full volume fails it with "... no space left on the volume".
[[nodiscard]] Result<void> extract_archive(ArchiveSource source, const std::filesystem::path& folder,
                                           const ArchiveSize& limit);

}  // namespace platform

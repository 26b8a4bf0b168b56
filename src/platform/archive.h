// Unpacking an archive (tar or zip, plain or compressed with gzip, bzip2, xz or zstd) from
// memory into a folder, over libarchive.
//
//   TRY(platform::extract_archive(bytes, staging_folder));
//
// Nothing may land outside the folder: an entry with an absolute path or a ".." component,
// a symbolic link whose target is absolute or climbs out of the folder, a hard link to such a
// path, and device, pipe and socket entries all refuse the whole archive (what was already
// written stays; unpack into a fresh folder and drop it on failure). A link target may climb
// with leading ".." only, never after a name. Permission bits are kept
// except set-user-id, set-group-id and sticky; owners are not.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace platform {

// The entry path, made relative and normal ("./a//b" -> "a/b"); none when it would leave the
// folder it is unpacked into. Exposed for tests.
std::optional<std::filesystem::path> contained_entry_path(std::string_view entry_path);

// Whether a symbolic link stored at `link_path` (already contained) pointing at `target`
// stays inside the folder.
bool link_stays_inside(const std::filesystem::path& link_path, std::string_view target);

[[nodiscard]] Result<void> extract_archive(std::string_view bytes, const std::filesystem::path& folder);

}  // namespace platform

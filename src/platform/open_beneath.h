// Opening a path below a folder without leaving that folder on the way, through ".." or a
// symbolic link, for checking what an archive put in a folder as it will be seen from there.
//
//   auto found = platform::open_beneath(bundle.get(), "Contents/MacOS/kavra-editor-desktop");
//   if (!found) ...;   // missing, or reached only by leaving the folder
//
// openat2 with RESOLVE_BENEATH does this in the kernel, where it can.
#pragma once

#include <filesystem>
#include <functional>

#include "platform/os_error.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

// What tests change to see each answer of openat2.
struct BeneathSeams {
  // Called before each openat2 call with the count of calls so far; an error number answers the
  // call in its place, 0 lets it go to the kernel.
  std::function<int(int attempt)> openat2_answer;
};

// `path` below the folder open at `folder`, opened with O_PATH, its last link followed.
[[nodiscard]] Result<UniqueFd, OsError> open_beneath(int folder, const std::filesystem::path& path,
                                                     const BeneathSeams& seams = {});

}  // namespace platform

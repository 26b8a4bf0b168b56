// Opening a path below a folder without leaving that folder on the way, through ".." or a
// symbolic link, for checking what an archive put in a folder as it will be seen from there.
//
//   auto found = platform::open_beneath(bundle.get(), "Contents/MacOS/kavra-editor-desktop");
//   if (!found) ...;   // missing, or reached only by leaving the folder
//
// openat2 with RESOLVE_BENEATH does this in the kernel, where it can. Where it cannot, the same
// lookup is walked here a name at a time, each link read and its target walked in its place,
// ".." going back along the folders held open on the way and refused at the folder itself:
//   ENOSYS  a kernel before openat2;
//   EPERM   a sandbox whose system-call filter answers so for calls it does not know (older
//           container runtimes do);
//   EAGAIN  a ".." step while any rename ran anywhere on the system; the call is made again a
//           few times first.
// Any other answer is the lookup's own.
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

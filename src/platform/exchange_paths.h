// Swapping two files or folders in place, for replacing something that runs from where it lies.
//
//   TRY(platform::exchange_paths(staging / "Kavra Editor.app", installed_bundle));
//   // now `installed_bundle` is the new one and the old one sits in staging
//
// Both paths must be on one file system. Where it can, the swap is one atomic step
// (renameat2 with RENAME_EXCHANGE), so the installed path is never missing; elsewhere it is
// three renames, undone as far as possible when one fails.
#pragma once

#include <filesystem>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

[[nodiscard]] Result<void, OsError> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace platform

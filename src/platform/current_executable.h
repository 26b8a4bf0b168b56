// Where the running executable lies, and the files that ship beside it.
//
//   auto exe = TRY(platform::current_executable());          // "/opt/kavra/kavra-editor-desktop"
//   auto matc = platform::sibling_path(exe, "matc");         // "/opt/kavra/matc"
//
// The path is read from /proc/self/exe, so it is absolute with symbolic links resolved.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

[[nodiscard]] Result<std::filesystem::path, OsError> current_executable();

// How a caller finds the running executable; tests hand in another.
using ExecutableLocator = std::function<Result<std::filesystem::path, OsError>()>;

// `name` in the folder that holds `file`; none when `file` has no parent folder
// (it is empty or a bare root). A plain file name's folder is the working folder ("").
std::optional<std::filesystem::path> sibling_path(const std::filesystem::path& file, std::string_view name);

}  // namespace platform
